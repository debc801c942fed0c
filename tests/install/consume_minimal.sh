#!/usr/bin/env bash
# Builds examples/minimal against an installed KtSdk the two ways an application can,
# through find_package and through pkg-config, and runs both against a ktserver.
#   consume_minimal.sh --install BUILD_DIR [--flags "CXXFLAGS"]
#       installs BUILD_DIR into a temporary prefix first (the ctest entry)
#   consume_minimal.sh --prefix PREFIX
#       uses what is installed there already, e.g. /usr from the Debian packages, or the
#       packages' files unpacked under a directory (check_packages.sh)
# The server is the installed PREFIX/bin/ktserver unless --ktserver PATH names another;
# --flags go to every compile and link (the sanitizer builds need their runtime).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
example="$here/../../examples/minimal"
build="" prefix="" ktserver="" flags=""
while [ $# -gt 0 ]; do
  case "$1" in
    --install) build=$2; shift 2 ;;
    --prefix) prefix=$2; shift 2 ;;
    --ktserver) ktserver=$2; shift 2 ;;
    --flags) flags=$2; shift 2 ;;
    *) echo "consume_minimal: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] || [ -n "$prefix" ] || { sed -n '4,10p' "$0" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ktsdk-consume.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill -TERM "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "consume_minimal: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $(basename "$log")"; cat "$log"; } >&2
  done
  exit 1
}
step() { echo "consume_minimal: $*"; }

if [ -n "$build" ]; then
  prefix="$work/prefix"
  step "installing $build into $prefix"
  cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || fail "cmake --install failed"
fi
prefix=$(realpath "$prefix")
ktserver=${ktserver:-$prefix/bin/ktserver}

# Each binary must load the library of this prefix, not one installed elsewhere.
check_loads_prefix() {
  local lib
  lib=$(ldd "$1" | awk '$1 == "libKtSdk.so.1" { print $3 }')
  if [ -z "$lib" ] || [[ $(realpath "$lib") != "$prefix"/* ]]; then
    fail "$1 loads libKtSdk.so.1 from '${lib:-nowhere}', not from $prefix"
  fi
}

step "find_package route"
cmake -S "$example" -B "$work/cmake" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror $flags" \
      -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/cmake-configure.log" 2>&1 ||
  fail "configuring the example with find_package failed"
found=$(sed -n 's/^KtSdk_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
[[ $(realpath "$found") == "$prefix"/* ]] || fail "find_package found KtSdk in $found"
cmake --build "$work/cmake" >"$work/cmake-build.log" 2>&1 || fail "building the example with find_package failed"
check_loads_prefix "$work/cmake/minimal"

# A machine with CMake but without pkg-config finds ACE all the same.
if ! cmake -S "$example" -B "$work/cmake-no-pc" -DCMAKE_PREFIX_PATH="$prefix" \
       -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DPKG_CONFIG_EXECUTABLE="$work/no-pkg-config" \
       -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$work/cmake-no-pc.log" 2>&1 ||
   ! cmake --build "$work/cmake-no-pc" >>"$work/cmake-no-pc.log" 2>&1; then
  fail "building the example with find_package but without pkg-config failed"
fi

step "pkg-config route"
# lib/pkgconfig, or lib/<multiarch>/pkgconfig under a Debian /usr.
pc_dir=$(dirname "$(find "$prefix/lib" -name ktsdk.pc -path '*/pkgconfig/*' -print -quit)")
export PKG_CONFIG_PATH="$pc_dir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
pc_prefix=$(pkg-config --variable=prefix ktsdk) || fail "pkg-config does not know ktsdk"
[ "$(realpath "$pc_prefix")" = "$prefix" ] || fail "pkg-config found ktsdk in $pc_prefix"
mkdir -p "$work/pc"
# shellcheck disable=SC2046,SC2086  # pkg-config's output is a list of words
c++ -std=c++17 -Wall -Wextra -Werror $flags $(pkg-config --cflags ktsdk) "$example/minimal.cpp" \
    -o "$work/pc/minimal" $(pkg-config --libs ktsdk) \
    -Wl,-rpath,"$(pkg-config --variable=libdir ktsdk)" >"$work/pc-build.log" 2>&1 ||
  fail "building the example with pkg-config failed"
check_loads_prefix "$work/pc/minimal"

step "starting $ktserver"
(umask 077 && printf 'alice:minimal-pw\n' >"$work/accounts" && printf 'minimal-pw\n' >"$work/alice.pw")
# Its three ports below the range the kernel hands out to outgoing connections, so that
# none of theirs can take one; another triple when something else holds one already.
for attempt in 1 2 3 4 5 6 7 8; do
  port=$((20000 + RANDOM % 4000 * 3))
  coproc SERVER { exec "$ktserver" --port "$port" --accounts "$work/accounts" --log-level info 2>"$work/server.log"; }
  # shellcheck disable=SC2153  # SERVER_PID is set by coproc
  server_pid=$SERVER_PID
  banner=""
  IFS= read -r -t 60 banner <&"${SERVER[0]}" || true
  [[ $banner =~ ^ktserver\ listening\ on\ (127\.0\.0\.1:[0-9]+)$ ]] && break
  wait "$server_pid" || true
  server_pid=""
  grep -q "Address already in use" "$work/server.log" && [ "$attempt" -lt 8 ] ||
    fail "ktserver said '$banner'"
done
address=${BASH_REMATCH[1]}

expected=("minimal: KtSdk [0-9]+\.[0-9]+\.[0-9]+" "minimal: created conference conf-[0-9A-F]+"
          "minimal: text stream open" "minimal: sent one message" "minimal: done")
for route in cmake pc; do
  step "running the $route build against $address"
  status=0
  timeout 120 "$work/$route/minimal" "$address" alice "$work/alice.pw" >"$work/$route-run.log" 2>&1 ||
    status=$?
  [ "$status" = 0 ] || fail "the $route build exited with $status"
  for line in "${expected[@]}"; do
    grep -Eqx "$line" "$work/$route-run.log" || fail "the $route build did not print '$line'"
  done
done

kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
[ "$status" = 0 ] || fail "ktserver exited with $status"
streams=$(grep -c "text stream .* created by alice" "$work/server.log" || true)
[ "$streams" = 2 ] || fail "the server saw $streams text streams, wanted one per run"
step "both routes built and ran"
