#!/usr/bin/env bash
# Makes KtSdk-1.0.0.dump.xz, the interface check_abi.sh compares the library with: the
# library of release 1.0.0 built from git history (the last commit before the KTSDK_1.1
# node was added, whose version was still 1.0.0) with debug information, read by
# abi-dumper with only the public headers counted.
#   make_reference.sh [COMMIT]   (default b4bb501)
# It needs the repository's history and writes the file beside itself. Only needed again
# if the reference itself must be remade, e.g. for a new abi-dumper's format.
set -euo pipefail

commit=${1:-b4bb501}
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ktsdk-abi-ref.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/src"
git -C "$repo" archive "$commit" | tar -x -C "$work/src"
grep -q 'project(KtSdk VERSION 1.0.0' "$work/src/CMakeLists.txt" ||
  { echo "make_reference: $commit is not version 1.0.0" >&2; exit 1; }
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTSDK_BUILD_TESTS=OFF \
      -DKTSDK_BUILD_BENCH=OFF -DKTSDK_BUILD_SERVER=OFF -DKTSDK_BUILD_EXAMPLES=OFF >"$work/log" 2>&1
cmake --build "$work/build" -j "$(nproc)" --target KtSdk >>"$work/log" 2>&1
find "$work/src/include" "$work/build/include" -name '*.h' -type f | sort >"$work/headers.list"
abi-dumper "$work/build/src/libKtSdk.so.1.0.0" -o "$work/KtSdk-1.0.0.dump" -lver 1.0.0 \
           -public-headers "$work/headers.list" >>"$work/log" 2>&1
xz -9 -c "$work/KtSdk-1.0.0.dump" >"$here/KtSdk-1.0.0.dump.xz"
echo "make_reference: wrote $here/KtSdk-1.0.0.dump.xz from $commit"
