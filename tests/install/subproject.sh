#!/usr/bin/env bash
# KtSdk added to a host project with add_subdirectory: the host's build holds the library
# and nothing else of ours (no tests, server, examples or benchmarks), our warnings are
# not errors there, and KtSdk::KtSdk links a program.
#   subproject.sh KTSDK_SOURCE_DIR
set -euo pipefail

source_dir=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/ktsdk-subproject.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "subproject: $*" >&2
  [ -f "$work/log" ] && cat "$work/log" >&2
  exit 1
}

mkdir "$work/host"
cat >"$work/host/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(host LANGUAGES CXX)
add_subdirectory("$source_dir" ktsdk)
add_executable(app "$source_dir/examples/minimal/minimal.cpp")
target_link_libraries(app PRIVATE KtSdk::KtSdk)
CMAKE
cmake -G "Unix Makefiles" -S "$work/host" -B "$work/build" >"$work/log" 2>&1 ||
  fail "configuring the host failed"

# The targets the host's "all" builds, from the generated build system.
built=$(cmake --build "$work/build" --target help | sed -n 's/^\.\.\. \([A-Za-z_][A-Za-z0-9_]*\)$/\1/p' |
        grep -Evx 'all|clean|depend|edit_cache|rebuild_cache|install|install/local|install/strip|list_install_components|app' || true)
for target in $built; do
  case "$target" in
    KtSdk|ktsdk_core_obj|ktsdk_platform_obj|ktsdk_platform|ktsdk_static) ;;
    *) fail "the host's build has our target $target" ;;
  esac
done
if grep -rlq --include=flags.make -e -Werror "$work/build/ktsdk"; then
  fail "our warnings are errors in the host's build"
fi

cmake --build "$work/build" -j 2 >"$work/log" 2>&1 || fail "building the host failed"
[ -x "$work/build/app" ] || fail "the host's program was not built"
# The static variants exist for our server and tests only: built on demand.
for target in ktsdk_static ktsdk_platform; do
  [ ! -e "$work/build/ktsdk/src/lib$target.a" ] || fail "lib$target.a was built"
done
echo "subproject: the host built the library and its program only"
