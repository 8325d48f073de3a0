#!/usr/bin/env bash
# The release build is reproducible: the same source, copied into two
# folders of different names and built there, gives the same static,
# stripped kavro-upgrade and the same kavro-upgrade.debug byte for byte; a
# program packed twice from the same images is identical too.
#   release_build_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-release.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export SOURCE_DATE_EPOCH=1798761600
one=$work/one/kavro-upgrade
two=$work/second-copy/somewhere/else/src
for copy in "$one" "$two"; do
  mkdir -p "$copy"
  tar -C "$source_dir" --exclude='./build*' --exclude=./.git -cf - . | tar -C "$copy" -xf -
done
# The first copy is built as a user makes the release: scripts/package, which
# packs the .deb and lets lintian judge it; the second builds only what the
# comparison needs: the library, the utility and the packer.
jobs=$(( ($(nproc) + 1) / 2 ))
(cd "$one" && scripts/package build-release >"$one.log" 2>&1) ||
  { cat "$one.log" >&2; fail "scripts/package in $one"; } &
(cmake -S "$two" -B "$two/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
       -DKAVRO_TESTS=OFF -DKAVRO_BENCH=OFF >/dev/null &&
 cmake --build "$two/build-release" -j "$jobs" --target kavro-upgrade kavro-pack \
       >"$two.log" 2>&1) || { cat "$two.log" >&2; fail "release build in $two"; } &
wait %1 && wait %2 || fail "a release build failed"
deb=$(tail -n 1 "$one.log")
[[ "$deb" == build-release/kavro-upgrade_*.deb ]] && [ -s "$one/$deb" ] ||
  fail "scripts/package did not name the package it made: $(tail -n 5 "$one.log")"

a=$one/build-release b=$two/build-release
for file in kavro-upgrade kavro-upgrade.debug; do
  cmp "$a/$file" "$b/$file" || fail "$file differs between the two folders"
done

program=$a/kavro-upgrade
headers=$(readelf -lS "$program")
grep -q 'INTERP' <<<"$headers" && fail "kavro-upgrade asks for a dynamic loader"
grep -q '\.dynamic' <<<"$headers" && fail "kavro-upgrade is dynamically linked"
grep -q '\.symtab' <<<"$headers" && fail "kavro-upgrade is not stripped"
grep -q '\.debug_info' <<<"$headers" && fail "kavro-upgrade carries its debug information"
[ "$(readelf -p .gnu_debuglink "$program" | grep -o 'kavro-upgrade\.debug')" = kavro-upgrade.debug ] ||
  fail "kavro-upgrade does not name kavro-upgrade.debug"
readelf -S "$a/kavro-upgrade.debug" | grep -q '\.debug_info' || fail "kavro-upgrade.debug has no debug information"
id_program=$(readelf -n "$program" | grep 'Build ID')
id_debug=$(readelf -n "$a/kavro-upgrade.debug" | grep 'Build ID')
[ -n "$id_program" ] && [ "$id_program" = "$id_debug" ] || fail "the build IDs do not match"
producer=$(readelf --debug-dump=info "$a/kavro-upgrade.debug" 2>/dev/null | grep -m1 'DW_AT_producer' || true)
grep -q -- ' -O[23s] ' <<<"$producer" || fail "kavro-upgrade is not optimised: $producer"
for file in "$program" "$a/kavro-upgrade.debug"; do
  grep -q -a -F "$work" "$file" && fail "$file holds the name of its build folder"
done
# The released program trusts the machine's key folders only: the variable
# with which the tests move them is not in it.
grep -q -a KAVRO_TEST_TRUST_ROOT "$program" && fail "the release reads KAVRO_TEST_TRUST_ROOT"
# So does the program the Debian package installs, which is that same file.
dpkg-deb -x "$one/$deb" "$work/installed"
cmp "$work/installed/usr/bin/kavro-upgrade" "$program" ||
  fail "the package installs another kavro-upgrade than the release build"
grep -q -a KAVRO_TEST_TRUST_ROOT "$work/installed/usr/bin/kavro-upgrade" &&
  fail "the installed kavro-upgrade reads KAVRO_TEST_TRUST_ROOT"

# Packed twice from the same images, in different folders and by either
# build's packer: the same bytes.
"$build/kavro-firmware-gen" loader --records 24 "$work/loader.srec"
"$build/kavro-firmware-gen" flash --records 180 "$work/flash.srec"
mkdir "$work/out1" "$work/out2"
pack() {  # PACKER PROGRAM OUTPUT
  "$1" --description "KAVRO vimbra 560 Voice V1.20," --loader "$work/loader.srec" \
       --flash "$work/flash.srec" --output "$3" "$2" >/dev/null
}
pack "$a/kavro-pack" "$program" "$work/out1/kavro-upgrade-560"
pack "$a/kavro-pack" "$program" "$work/out2/packed"
pack "$b/kavro-pack" "$b/kavro-upgrade" "$work/out2/again"
cmp "$work/out1/kavro-upgrade-560" "$work/out2/packed" || fail "packing twice gave different files"
cmp "$work/out1/kavro-upgrade-560" "$work/out2/again" || fail "the other build packed a different file"
# Unsigned, as packed here: a machine whose own /etc/kavro-upgrade requires
# signatures gives 111 for the sound package.
set +e
(cd "$work/out1" && ./kavro-upgrade-560 --package-info >"$work/info.out" 2>&1)
info_status=$?
set -e
[ $info_status -eq 0 ] || { [ $info_status -eq 111 ] && grep -q 'sound, but unsigned' "$work/info.out"; } ||
  fail "the packed release program does not carry a sound package: $(cat "$work/info.out")"
echo "release build: $(stat -c %s "$program") bytes, its debug file $(stat -c %s "$a/kavro-upgrade.debug") bytes, the same from both folders"
