#!/usr/bin/env bash
# The Debian package that CPack builds from this build folder: lintian finds
# no error, and dpkg installs it, its programs run, and dpkg purges it
# leaving nothing behind. dpkg works on a root folder of its own with a
# database of its own, seeded with this machine's entries of the packages
# the .deb depends on, so its dependencies are checked for real and the
# machine itself is never touched.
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

cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/out/kavro-upgrade_*.deb)
[ "$(basename "$deb")" = "kavro-upgrade_$(dpkg-deb -f "$deb" Version)_$(dpkg --print-architecture).deb" ] ||
  fail "unexpected package name $deb"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libc6 (>=' <<<"$depends" || fail "no dependency from shlibdeps: '$depends'"

# lintian: no error; what it overrides and warns about is shown.
lintian_out=$(lintian --pedantic --show-overrides "$deb" 2>&1) || true
echo "$lintian_out"
grep -q '^E:' <<<"$lintian_out" && fail "lintian reports errors"

root=$work/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/available"
# This machine's records of the packages depended on, installed here.
for package in $(sed -E 's/\([^)]*\)//g; s/[|,]/ /g' <<<"$depends"); do
  dpkg-query -s "$package" >>"$admin/status" 2>/dev/null && echo >>"$admin/status" ||
    fail "$package, a dependency, is not installed on this machine"
done
run_dpkg() { dpkg --root="$root" --force-script-chrootless --log=/dev/null "$@"; }

run_dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "dpkg -i"; }
state=$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' kavro-upgrade)
[ "$state" = "ii " ] || fail "after the install the package is '$state'"
# dpkg knows every file it put there, and they are there.
while read -r path; do
  [ -e "$root$path" ] || fail "dpkg lists $path but it is missing"
done < <(dpkg-query --admindir="$admin" -L kavro-upgrade)
[ -x "$root/usr/bin/kavro-upgrade" ] || fail "no /usr/bin/kavro-upgrade"
"$root/usr/bin/kavro-upgrade" --version | grep -q '^kavro-upgrade ' || fail "the packaged utility does not run"
"$root/usr/bin/kavro-firmware-gen" loader --records 4 "$work/loader.srec" ||
  fail "the packaged kavro-firmware-gen does not run"
"$root/usr/bin/kavro-pack" --help >/dev/null || fail "the packaged kavro-pack does not run"
"$root/usr/bin/kavro-modem-sim" --help >/dev/null || fail "the packaged kavro-modem-sim does not run"
zcat "$root/usr/share/man/man1/kavro-upgrade.1.gz" | grep -q '^\.SH EXIT STATUS' ||
  fail "the packaged man page"
zcat "$root/usr/share/man/man1/kavro-upgrade.1.gz" | grep -q '^\.SH SIGNED PACKAGES' ||
  fail "the packaged man page says nothing on signing"
# The trusted key folders ship empty, root's and closed to other writers, so
# that the packaged program trusts what is put there.
for folder in /usr/share/kavro-upgrade/keys /etc/kavro-upgrade/keys.d /etc/kavro-upgrade/revoked.d; do
  [ -d "$root$folder" ] && [ -z "$(ls -A "$root$folder")" ] || fail "no empty $folder"
  [ "$(stat -c %a "$root$folder")" = 755 ] || fail "$folder is mode $(stat -c %a "$root$folder")"
  dpkg-query --admindir="$admin" -L kavro-upgrade | grep -qx "$folder" || fail "dpkg does not own $folder"
done

run_dpkg --purge kavro-upgrade >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "dpkg --purge"; }
state=$(dpkg-query --admindir="$admin" -W -f='${db:Status-Abbrev}' kavro-upgrade 2>/dev/null || true)
[ -z "$state" ] || [ "$state" = "un " ] || fail "after the purge the package is '$state'"
left=$(cd "$root" && find . -mindepth 1 -not -path './var/lib/dpkg*' -not -path ./var -not -path ./var/lib)
[ -z "$left" ] || fail "the purge left: $left"
ls "$admin/info" | grep -q kavro && fail "the purge left dpkg's records: $(ls "$admin/info")"
echo "$(basename "$deb"): Depends: $depends; installed, run and purged cleanly"
