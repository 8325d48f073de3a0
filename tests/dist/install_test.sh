#!/usr/bin/env bash
# cmake --install honours --prefix and DESTDIR, and the installed programs
# work where they land: the static carrier packed by the installed kavro-pack
# with images from the installed kavro-firmware-gen upgrades the installed
# kavro-modem-sim; the man pages render and the bash completion completes.
#   install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-install.XXXXXX")
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

expected="bin/kavro-firmware-gen
bin/kavro-modem-sim
bin/kavro-pack
bin/kavro-upgrade
lib/kavro-upgrade/kavro-upgrade
share/bash-completion/completions/kavro-firmware-gen
share/bash-completion/completions/kavro-modem-sim
share/bash-completion/completions/kavro-pack
share/bash-completion/completions/kavro-upgrade
share/doc/kavro-upgrade/README.md
share/man/man1/kavro-firmware-gen.1.gz
share/man/man1/kavro-modem-sim.1.gz
share/man/man1/kavro-pack.1.gz
share/man/man1/kavro-upgrade.1.gz"

# --prefix alone, then DESTDIR with the prefix a package uses.
cmake --install "$build" --prefix "$work/prefix" >/dev/null
[ "$(cd "$work/prefix" && find . -type f -o -type l | sed 's|^\./||' | sort)" = "$expected" ] ||
  fail "--prefix installed: $(cd "$work/prefix" && find . -type f | sort)"
DESTDIR=$work/root cmake --install "$build" --prefix /usr >/dev/null
[ "$(cd "$work/root/usr" && find . -type f -o -type l | sed 's|^\./||' | sort)" = "$expected" ] ||
  fail "DESTDIR installed: $(cd "$work/root" && find . -type f | sort)"
[ "$(ls "$work/root")" = "$(printf 'etc\nusr')" ] || fail "DESTDIR got more than etc/ and usr/: $(ls "$work/root")"
# The trusted key folders, empty; those of /etc only where the prefix is /usr.
for folder in root/usr/share/kavro-upgrade/keys root/etc/kavro-upgrade/keys.d \
              root/etc/kavro-upgrade/revoked.d prefix/share/kavro-upgrade/keys; do
  [ -d "$work/$folder" ] && [ -z "$(ls -A "$work/$folder")" ] || fail "no empty folder $folder"
done
[ ! -e "$work/prefix/etc" ] || fail "--prefix installed an etc/ folder"

bin=$work/root/usr/bin
"$bin/kavro-upgrade" --version | grep -q '^kavro-upgrade 2.0' || fail "kavro-upgrade --version"
"$bin/kavro-upgrade" --help | grep -qx 'Firmware carried: none (a bare program; a run ends with status 100)' ||
  fail "the installed utility does not say it is bare"
set +e
"$bin/kavro-upgrade" --package-info >/dev/null; [ $? -eq 100 ] || fail "--package-info of the bare utility is not 100"
set -e

# A whole upgrade with the installed programs, in a folder of its own.
cd "$work"
"$bin/kavro-firmware-gen" loader --records 8 loader.srec
"$bin/kavro-firmware-gen" flash --records 40 flash.srec
"$bin/kavro-pack" --description "KAVRO vimbra 560 Voice V1.20," --loader loader.srec \
  --flash flash.srec --output kavro-upgrade-560 "$work/root/usr/lib/kavro-upgrade/kavro-upgrade" >pack.out
grep -q '^Verdict: *sound$' pack.out || fail "kavro-pack: $(cat pack.out)"

# The installed program judges signatures by the machine's folders alone: a
# key planted where the tests' variable points is not trusted.
grep -q -a KAVRO_TEST_TRUST_ROOT "$bin/kavro-upgrade" && fail "the installed program reads KAVRO_TEST_TRUST_ROOT"
mkdir -p planted/etc/kavro-upgrade/keys.d signed
minisign -G -W -p planted/etc/kavro-upgrade/keys.d/planted.pub -s planted.key >/dev/null
cp kavro-upgrade-560 signed/kavro-upgrade-560
minisign -S -s planted.key -m signed/kavro-upgrade-560 -t "KAVRO vimbra 560 Voice V1.20," >/dev/null
set +e
KAVRO_TEST_TRUST_ROOT=$work/planted "$bin/kavro-upgrade" --package-info \
  --package signed/kavro-upgrade-560 >planted.out 2>&1
planted_status=$?
set -e
[ $planted_status -eq 110 ] && grep -q 'no trusted key has this id' planted.out ||
  fail "a key planted under KAVRO_TEST_TRUST_ROOT: $planted_status, $(cat planted.out)"

# The upgrade below is unsigned: a machine whose own /etc/kavro-upgrade
# requires signatures (or cannot be read) refuses it, as it should.
set +e
"$bin/kavro-upgrade" --package-info --package kavro-upgrade-560 >unsigned.out 2>&1
unsigned_status=$?
set -e
upgraded="no upgrade (this machine refuses unsigned packages)"
if [ $unsigned_status -ne 0 ]; then
  grep -q "/etc/kavro-upgrade" unsigned.out || [ $unsigned_status -eq 111 ] ||
    fail "the unsigned package: $unsigned_status, $(cat unsigned.out)"
  echo "the whole upgrade skipped: this machine's own trust settings refuse an unsigned" \
    "package ($unsigned_status: $(tail -1 unsigned.out))"
else
  "$bin/kavro-modem-sim" --link "$work/com1" --restart-ms 100 --save "$work/received" \
    --summary "$work/summary" >sim.out 2>sim.log &
  sim_pid=$!
  for _ in $(seq 400); do [ -L "$work/com1" ] && break; sleep 0.025; done
  [ -L "$work/com1" ] || fail "kavro-modem-sim did not start: $(cat sim.log)"
  mkdir run
  set +e
  (cd run && printf 'YY\nY' | KAVRO_COM1=$work/com1 KAVRO_COM2=none KAVRO_COM3=none \
     KAVRO_COM4=none timeout 120 ../kavro-upgrade-560 >../upgrade.log 2>&1)
  upgrade_status=$?
  set -e
  [ $upgrade_status -eq 0 ] || fail "the upgrade ended with $upgrade_status: $(tail -5 upgrade.log)"
  grep -q 'Firmware upload to Modem completed succesfully' upgrade.log || fail "no success line"
  cmp received/flash.srec flash.srec || fail "the modem received other flash code"
  [ -z "$(ls -A run)" ] || fail "the run left files behind: $(ls -A run)"
  kill "$sim_pid"; wait "$sim_pid" || true; sim_pid=
  upgraded="a whole upgrade with the installed programs"
fi

# The man pages, as man finds them under the installed prefix.
for page in kavro-upgrade kavro-pack kavro-modem-sim kavro-firmware-gen; do
  text=$(MANPATH=$work/root/usr/share/man MANWIDTH=80 man "$page" 2>&1) || fail "man $page: $text"
  grep -q "^NAME" <<<"$text" && grep -q "^EXIT STATUS" <<<"$text" || fail "man $page: $text"
done

# The completion, loaded from where bash-completion looks for it.
completed=$(bash -c '
  source "$1"
  COMP_WORDS=(kavro-pack --lo); COMP_CWORD=1; _kavro_pack; echo "${COMPREPLY[*]}"
  COMP_WORDS=(kavro-upgrade --package-i); COMP_CWORD=1; _kavro_upgrade; echo "${COMPREPLY[*]}"
  COMP_WORDS=(kavro-modem-sim --port-clock ""); COMP_CWORD=2; _kavro_modem_sim; echo "${COMPREPLY[*]}"
' _ "$work/root/usr/share/bash-completion/completions/kavro-pack")
[ "$completed" = $'--loader\n--package-info\n1 2 4' ] || fail "completion gave: $completed"
echo "installed and ran: $(echo "$expected" | wc -l) files, $upgraded"
