#!/usr/bin/env bash
# The Debian packages as `./run package` built them (debian/): what each holds and needs,
# that an application builds and runs against their files, and the dependency such an
# application gets: libktsdk1 (>= the release that added the newest call it uses).
#   check_packages.sh DEB_DIR VERSION     e.g. check_packages.sh build 1.1.0-1
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
debs=$(realpath "$1")
version=$2
upstream=${version%-*}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=usr/lib/$multiarch
work=$(mktemp -d "${TMPDIR:-/tmp}/ktsdk-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "check_packages: $*" >&2
  exit 1
}
step() { echo "check_packages: $*"; }

deb_of() {
  local found
  found=$(find "$debs" -maxdepth 1 -name "$1_${version}_*.deb" -print -quit)
  [ -n "$found" ] || fail "no $1_${version}_*.deb in $debs"
  echo "$found"
}

# package | a path it must hold | a path it must not hold | its Depends must match | must not
checks=(
  "libktsdk1|$libdir/libKtSdk.so.1|usr/include|^|libace-dev|libnats|-dev"
  "libktsdk-dev|usr/include/KtSdk.h $libdir/libKtSdk.so $libdir/cmake/KtSdk/KtSdkConfig.cmake $libdir/pkgconfig/ktsdk.pc|$libdir/libKtSdk.so.1|libace-dev.*libktsdk1 \\(= ${version//./\\.}\\)|"
  "libktsdk-doc|usr/share/doc/libktsdk-dev/html/index.html usr/share/doc/libktsdk-dev/html/search/search.js|usr/lib|^|"
  "ktserver|usr/bin/ktserver usr/share/man/man1/ktserver.1.gz lib/systemd/system/ktserver.service usr/lib/sysusers.d/ktserver.conf|$libdir|^|libktsdk"
  "ktchat|usr/bin/ktchat usr/share/man/man1/ktchat.1.gz|usr/lib|libktsdk1 \\(>= ${upstream//./\\.}\\)|"
)
for check in "${checks[@]}"; do
  IFS='|' read -r package wanted unwanted depends_match depends_unwanted <<<"$check"
  step "$package"
  deb=$(deb_of "$package")
  dpkg-deb -x "$deb" "$work/$package"
  for path in $wanted "usr/share/doc/$package/copyright" "usr/share/doc/$package/changelog.Debian.gz"; do
    [ -e "$work/$package/$path" ] || [ -L "$work/$package/$path" ] || fail "$package lacks /$path"
  done
  for path in $unwanted; do
    [ ! -e "$work/$package/$path" ] || fail "$package holds /$path"
  done
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends =~ $depends_match ]] || fail "$package depends on '$depends'"
  if [ -n "$depends_unwanted" ] && grep -Eq -- "$depends_unwanted" <<<"$depends"; then
    fail "$package depends on '$depends'"
  fi
done

# The runtime announces its library to ldconfig and its symbols to dpkg-shlibdeps.
dpkg-deb -e "$(deb_of libktsdk1)" "$work/libktsdk1.control"
grep -qx 'activate-noawait ldconfig' "$work/libktsdk1.control/triggers" ||
  fail "libktsdk1 has no ldconfig trigger"
grep -q '^\* Build-Depends-Package: libktsdk-dev' "$work/libktsdk1.control/symbols" ||
  fail "libktsdk1 has no symbols file naming libktsdk-dev"

# The files of the runtime, development and server packages in one tree, as installed.
root="$work/root"
for package in libktsdk1 libktsdk-dev ktserver; do
  dpkg-deb -x "$(deb_of "$package")" "$root"
done
step "examples/minimal against the packages' files"
bash "$here/consume_minimal.sh" --prefix "$root/usr" --ktserver "$root/usr/bin/ktserver"

# dpkg-shlibdeps as a package build of an application would run it, with libktsdk1 as
# if installed: the dependency follows the newest call a program uses.
step "dependencies of programs built against libktsdk-dev"
mkdir -p "$work/app/debian/libktsdk1"
cp -a "$work/libktsdk1/." "$work/app/debian/libktsdk1/"
cp -a "$work/libktsdk1.control" "$work/app/debian/libktsdk1/DEBIAN"
printf 'Source: app\n\nPackage: app\nArchitecture: any\n' >"$work/app/debian/control"
export PKG_CONFIG_PATH="$root/$libdir/pkgconfig"
# program | what it calls | the dependency it must get
programs=(
  "version|std::puts(KtSdk_GetVersion());|libktsdk1 (>= 1.0.0)"
  "tls|return KtSdk_SetTls(nullptr, nullptr);|libktsdk1 (>= 1.1.0)"
  "transfer|std::puts(KtSdk_TransferResultText(0));|libktsdk1 (>= 1.2.0)"
)
for program in "${programs[@]}"; do
  IFS='|' read -r name body wanted <<<"$program"
  printf '#include <KtSdk.h>\n#include <cstdio>\nint main() { %s }\n' "$body" >"$work/app/$name.cpp"
  mkdir -p "$work/app/debian/app/usr/bin" "$work/app/debian/app/DEBIAN"
  # shellcheck disable=SC2046  # pkg-config's output is a list of words
  c++ -std=c++17 $(pkg-config --cflags ktsdk) "$work/app/$name.cpp" \
      -o "$work/app/debian/app/usr/bin/$name" $(pkg-config --libs ktsdk) ||
    fail "the $name program did not build"
  got=$(cd "$work/app" &&
        dpkg-shlibdeps -O -l"$work/app/debian/libktsdk1/$libdir" "$work/app/debian/app/usr/bin/$name") ||
    fail "dpkg-shlibdeps failed on the $name program"
  step "  $name: $got"
  grep -qF "$wanted" <<<"$got" || fail "the $name program does not depend on $wanted"
done
step "the packages hold, need and serve what they should"
