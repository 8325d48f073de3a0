#!/usr/bin/env bash
# The Debian packages as scripts/package builds them: one dpkg-buildpackage
# of a clean copy of the source (without its unit tests), with lintian
# finding no error or warning, which the checks below share. The version is
# the one of debian/changelog, CMake's project and --version alike; each
# binary package holds its files and fields (Depends from dpkg-shlibdeps,
# the carrier's Static-Built-Using); dpkg installs both, the installed
# programs run the autopkgtest's whole upgrade, the dynamic program links
# the system's libraries and the carrier none, and dpkg purges them leaving
# nothing behind. dpkg works on a root folder of its own with a database of
# its own, seeded with this machine's entries of the packages depended on,
# so dependencies are checked for real and the machine is never touched.
#   debian_package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "dpkg installs only as root; skipped"
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# One version: debian/changelog's, the packages', CMake's project version
# (which the test build's program shows) and the packaged programs'.
version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -SVersion)
cmake_version=$("$build/kavro-upgrade" --version | sed -n '1s/^kavro-upgrade \([^ ]*\) .*/\1/p')
[ "$version" = "$cmake_version" ] ||
  fail "debian/changelog says $version, CMake's project version is $cmake_version"

# The package's build of the unit tests takes twice as long as the rest of
# it on two cores, and the suite has run them already: left out here unless
# KAVRO_PACKAGE_CHECK=1 (scripts/package runs them by default).
if [ "${KAVRO_PACKAGE_CHECK:-0}" != 1 ]; then
  export DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}"
fi
started=$SECONDS
"$source_dir/scripts/package" "$work/out" >"$work/package.log" 2>&1 ||
  { tail -n 40 "$work/package.log" >&2; fail "scripts/package"; }
echo "scripts/package: $((SECONDS - started)) s"
grep '^[EWIPXO]: ' "$work/package.log" || true
out=$work/out
arch=$(dpkg --print-architecture)

for package in kavro-upgrade kavro-upgrade-maker; do
  deb=$out/${package}_${version}_$arch.deb
  [ -s "$deb" ] || fail "no $(basename "$deb"): $(ls "$out")"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$package has another version"
done
for file in kavro-upgrade_$version.dsc kavro-upgrade_$version.tar.xz \
            kavro-upgrade_${version}_$arch.changes; do
  [ -s "$out/$file" ] || fail "dpkg-buildpackage made no $file"
done
if [ "${KAVRO_PACKAGE_CHECK:-0}" = 1 ]; then
  grep -q '100% tests passed, 0 tests failed' "$out/build.log" ||
    fail "the package build ran no unit tests"
fi

# What each package holds, its folders left aside.
contents() { dpkg-deb -c "$out/${1}_${version}_$arch.deb" | awk '$1 !~ /^d/ {print $6}' | sort; }
[ "$(contents kavro-upgrade)" = "./usr/bin/kavro-upgrade
./usr/share/bash-completion/completions/kavro-upgrade
./usr/share/doc/kavro-upgrade/README.md.gz
./usr/share/doc/kavro-upgrade/changelog.gz
./usr/share/doc/kavro-upgrade/copyright
./usr/share/man/man1/kavro-upgrade.1.gz" ] || fail "kavro-upgrade holds: $(contents kavro-upgrade)"
[ "$(contents kavro-upgrade-maker)" = "./usr/bin/kavro-firmware-gen
./usr/bin/kavro-modem-sim
./usr/bin/kavro-pack
./usr/lib/kavro-upgrade/kavro-upgrade
./usr/share/bash-completion/completions/kavro-firmware-gen
./usr/share/bash-completion/completions/kavro-modem-sim
./usr/share/bash-completion/completions/kavro-pack
./usr/share/doc/kavro-upgrade-maker/changelog.gz
./usr/share/doc/kavro-upgrade-maker/copyright
./usr/share/lintian/overrides/kavro-upgrade-maker
./usr/share/man/man1/kavro-firmware-gen.1.gz
./usr/share/man/man1/kavro-modem-sim.1.gz
./usr/share/man/man1/kavro-pack.1.gz" ] || fail "kavro-upgrade-maker holds: $(contents kavro-upgrade-maker)"

# The fields: Depends from dpkg-shlibdeps; the carrier's Static-Built-Using
# names the source packages and versions of what it was linked from, which
# its debug symbols' package does not claim.
field() { dpkg-deb -f "$out/${1}_${version}_$arch.deb" "$2"; }
depends=$(field kavro-upgrade Depends)
for library in libssl3 libc-ares2 libc6; do
  grep -q "\\b$library (>=" <<<"$depends" || fail "kavro-upgrade does not depend on $library: $depends"
done
built_using=$(field kavro-upgrade-maker Static-Built-Using)
for package in libssl-dev libc-ares-dev libc6-dev; do
  expected=$(dpkg-query -W -f '${source:Package} (= ${source:Version})' "$package")
  grep -qF "$expected" <<<"$built_using" || fail "Static-Built-Using lacks $expected: '$built_using'"
done
[ -z "$(field kavro-upgrade Static-Built-Using)" ] || fail "kavro-upgrade claims a static link"
dbgsym=$out/kavro-upgrade-maker-dbgsym_${version}_$arch.deb
[ -s "$dbgsym" ] || fail "no debug symbols package of kavro-upgrade-maker"
[ -z "$(dpkg-deb -f "$dbgsym" Static-Built-Using)" ] || fail "the debug symbols claim a static link"

# Both installed in a root of their own, their dependencies this machine's.
root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/available"
for package in $(sed -E 's/\([^)]*\)//g; s/[|,]/ /g' <<<"$depends, $(field kavro-upgrade-maker Depends)" |
                 tr ' ' '\n' | sort -u); do
  dpkg-query -s "$package" >>"$admin/status" 2>/dev/null && echo >>"$admin/status" ||
    fail "$package, a dependency, is not installed on this machine"
done
run_dpkg() { dpkg --root="$root" --force-script-chrootless --log=/dev/null "$@"; }
run_dpkg -i "$out/kavro-upgrade_${version}_$arch.deb" "$out/kavro-upgrade-maker_${version}_$arch.deb" \
  >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i"; }
for package in kavro-upgrade kavro-upgrade-maker; do
  state=$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' "$package")
  [ "$state" = "ii " ] || fail "after the install $package is '$state'"
  while read -r path; do
    [ -e "$root$path" ] || fail "dpkg lists $path but it is missing"
  done < <(dpkg-query --admindir="$admin" -L "$package")
done
# The trusted key folders ship empty, root's and closed to other writers.
for folder in /usr/share/kavro-upgrade/keys /etc/kavro-upgrade/keys.d /etc/kavro-upgrade/revoked.d; do
  [ -d "$root$folder" ] && [ -z "$(ls -A "$root$folder")" ] || fail "no empty $folder"
  [ "$(stat -c %a "$root$folder")" = 755 ] || fail "$folder is mode $(stat -c %a "$root$folder")"
  dpkg-query --admindir="$admin" -L kavro-upgrade | grep -qx "$folder" || fail "dpkg does not own $folder"
done

# The dynamic program links the system's libraries, the carrier none; each
# says so in --version, and neither reads the tests' trust folders.
program=$root/usr/bin/kavro-upgrade carrier=$root/usr/lib/kavro-upgrade/kavro-upgrade
linked=$(ldd "$program")
for library in libssl.so.3 libcrypto.so.3 libcares.so.2; do
  grep -q "^\s*$library => /" <<<"$linked" || fail "ldd does not show $library: $linked"
done
carrier_linked=$(ldd "$carrier" 2>&1 || true)
grep -q 'not a dynamic executable' <<<"$carrier_linked" || fail "the carrier links: $carrier_linked"
"$program" --version | grep -q '^Shared libraries of the system: OpenSSL 3' ||
  fail "kavro-upgrade --version: $("$program" --version)"
"$carrier" --version | grep -q '^Linked in statically: OpenSSL 3.* and c-ares [0-9]' ||
  fail "the carrier's --version: $("$carrier" --version)"
for file in "$program" "$carrier"; do
  [ "$("$file" --version | sed -n '1s/^kavro-upgrade \([^ ]*\) .*/\1/p')" = "$version" ] ||
    fail "$file --version is not $version"
  grep -q -a KAVRO_TEST_TRUST_ROOT "$file" && fail "$file reads KAVRO_TEST_TRUST_ROOT"
  readelf -S "$file" | grep -q '\.symtab\|\.debug_info' && fail "$file is not stripped"
  grep -q -a -F "$work" "$file" && fail "$file holds the name of its build folder"
done
# The carrier's symbols are in its debug package, under its build ID.
id=$(readelf -n "$carrier" | sed -n 's/^ *Build ID: //p')
dpkg-deb -c "$dbgsym" | grep "/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug$" >/dev/null ||
  fail "the debug symbols of the carrier (build ID $id) are not packaged"

# The autopkgtest's whole upgrade, with the programs installed in the root.
mkdir "$work/autopkgtest"
# The installed programs read this machine's /etc/kavro-upgrade: where it
# holds a policy, the run sees an empty folder of its own in its place.
autopkgtest=(sh "$source_dir/debian/tests/upgrade")
if [ -n "$(ls -A /etc/kavro-upgrade 2>/dev/null)" ]; then
  autopkgtest=(unshare --mount --propagation private sh -c \
    'mount -t tmpfs -o mode=755 none /etc/kavro-upgrade && exec "$@"' _ "${autopkgtest[@]}")
fi
KAVRO_ROOT=$root AUTOPKGTEST_TMP=$work/autopkgtest "${autopkgtest[@]}" \
  >"$work/autopkgtest.log" 2>&1 || { cat "$work/autopkgtest.log" >&2; fail "debian/tests/upgrade"; }
grep 'a whole upgrade' "$work/autopkgtest.log"
# Packed twice from the same images, in other folders: the same bytes.
mkdir "$work/again"
"$root/usr/bin/kavro-pack" --description "KAVRO vimbra 560 Voice V1.20," \
  --loader "$work/autopkgtest/loader.srec" --flash "$work/autopkgtest/flash.srec" \
  --output "$work/again/packed" "$carrier" >/dev/null || fail "packing again"
cmp "$work/autopkgtest/kavro-upgrade-560" "$work/again/packed" || fail "packing twice gave different files"

run_dpkg --purge kavro-upgrade-maker kavro-upgrade >"$work/purge.log" 2>&1 ||
  { cat "$work/purge.log" >&2; fail "dpkg --purge"; }
left=$(cd "$root" && find . -mindepth 1 -not -path './var/lib/dpkg*' -not -path ./var -not -path ./var/lib)
[ -z "$left" ] || fail "the purge left: $left"
ls "$admin/info" | grep -q kavro && fail "the purge left dpkg's records: $(ls "$admin/info")"
echo "packages of $version: lintian clean; kavro-upgrade Depends: $depends"
echo "kavro-upgrade-maker Static-Built-Using: $built_using"
echo "installed, a whole upgrade with each program, purged cleanly"
echo "sizes: kavro-upgrade $(stat -c %s "$out/kavro-upgrade_${version}_$arch.deb"), kavro-upgrade-maker $(stat -c %s "$out/kavro-upgrade-maker_${version}_$arch.deb") bytes"
