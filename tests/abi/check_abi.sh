#!/usr/bin/env bash
# The library's binary and source interface against that of release 1.0.0: every symbol,
# type, virtual table and signature of 1.0.0 must still be there unchanged; additions are
# fine. The reference is KtSdk-1.0.0.dump.xz beside this script (make_reference.sh made
# it). To show that the comparison can fail at all, the check also runs the other way
# round, from this library back to 1.0.0, where it must find KtSdk_SetTls removed.
#   check_abi.sh LIBRARY HEADER_DIR... [--work DIR]
# LIBRARY must carry debug information (a Debug or RelWithDebInfo build). The HTML
# reports stay in DIR (default: a temporary directory, removed at the end). Exits 0 when
# compatible, 1 when not, 77 when abi-dumper or abi-compliance-checker is missing.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
reference="$here/KtSdk-1.0.0.dump.xz"
library="" work="" headers=()
while [ $# -gt 0 ]; do
  case "$1" in
    --work) work=$2; shift 2 ;;
    *) if [ -z "$library" ]; then library=$1; else headers+=("$1"); fi; shift ;;
  esac
done
[ -n "$library" ] && [ "${#headers[@]}" -gt 0 ] || { sed -n '2,10p' "$0" >&2; exit 2; }
for tool in abi-dumper abi-compliance-checker; do
  command -v "$tool" >/dev/null || { echo "check_abi: $tool not found (apt-get install $tool)"; exit 77; }
done

if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/ktsdk-abi.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
fail() {
  echo "check_abi: $*" >&2
  exit 1
}

# The public headers, by path: only the types they declare count as the interface.
find "${headers[@]}" -name '*.h' -type f | sort >"$work/headers.list"
[ -s "$work/headers.list" ] || fail "no headers in ${headers[*]}"
xz -dc "$reference" >"$work/old.dump"
abi-dumper "$library" -o "$work/new.dump" -lver current -public-headers "$work/headers.list" \
  >"$work/dump.log" 2>&1 || { cat "$work/dump.log" >&2; fail "abi-dumper could not read $library"; }

# abi-compliance-checker: 0 compatible, 1 incompatible, anything else an error.
compare() {
  local old=$1 new=$2 report=$3 status=0
  abi-compliance-checker -l KtSdk -old "$old" -new "$new" -report-path "$report" \
    >"$report.log" 2>&1 || status=$?
  [ "$status" -le 1 ] || { cat "$report.log" >&2; fail "abi-compliance-checker failed ($status)"; }
  return "$status"
}

status=0
compare "$work/old.dump" "$work/new.dump" "$work/since-1.0.0.html" || status=$?
grep -E '^(Binary|Source) compatibility|problems' "$work/since-1.0.0.html.log"
if [ "$status" != 0 ]; then
  # The XML form of the report lists each problem in a few readable lines.
  for kind in binary source; do
    abi-compliance-checker -l KtSdk -old "$work/old.dump" -new "$work/new.dump" -"$kind" \
      -report-format xml -report-path "$work/since-1.0.0-$kind.xml" >/dev/null 2>&1 || true
    echo "--- $kind problems" >&2
    sed -n '/<removed_symbols>/,$p' "$work/since-1.0.0-$kind.xml" | grep -v '^$' >&2 || true
  done
  fail "the library is not compatible with 1.0.0 (report: $work/since-1.0.0.html)"
fi

status=0
compare "$work/new.dump" "$work/old.dump" "$work/back-to-1.0.0.html" || status=$?
[ "$status" = 1 ] || fail "going back to 1.0.0 was judged compatible: the comparison cannot see removals"
grep -q 'KtSdk_SetTls' "$work/back-to-1.0.0.html" ||
  fail "going back to 1.0.0 did not name KtSdk_SetTls as removed"
echo "check_abi: compatible with 1.0.0"
