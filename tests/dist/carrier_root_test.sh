#!/usr/bin/env bash
# A program packed onto the static carrier runs where neither OpenSSL nor
# c-ares is installed: in a minimal root that holds the C library and the
# C++ runtime but not libssl, libcrypto or libcares, it upgrades a simulated
# modem outside the root (its pseudo-terminal reached through the root's
# /dev), while the same firmware packed onto the dynamically linked program
# cannot start there. The root lives in a mount namespace of its own.
#   carrier_root_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1 build=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "chroot and mount namespaces need root; skipped"
  exit 77
fi
[ -x "$build/carrier/kavro-upgrade" ] || { echo "no carrier in this build; skipped"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-carrier.XXXXXX")
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || { kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null; } || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

root=$work/root
mkdir -p "$root"/{dev,proc,tmp}
chmod 1777 "$root/tmp"
# The C library and the C++ runtime as the dynamic program loads them, but
# none of the two libraries.
while read -r library; do
  case $library in */libssl.so*|*/libcrypto.so*|*/libcares.so*) continue ;; esac
  mkdir -p "$root$(dirname "$library")"
  cp -L "$library" "$root$library"
done < <(ldd "$build/kavro-upgrade" | grep -o '/[^ ]*')
[ -e "$root/lib64/ld-linux-x86-64.so.2" ] || fail "no dynamic loader in the root"

"$build/kavro-firmware-gen" loader --records 8 "$work/loader.srec"
"$build/kavro-firmware-gen" flash --records 60 "$work/flash.srec"
for program in carrier dynamic; do
  bare=$build/carrier/kavro-upgrade
  [ "$program" = dynamic ] && bare=$build/kavro-upgrade
  "$build/kavro-pack" --description "KAVRO vimbra 560 Voice V1.20," --loader "$work/loader.srec" \
    --flash "$work/flash.srec" --output "$root/$program-560" "$bare" >/dev/null 2>"$work/pack-$program.err" ||
    fail "kavro-pack onto $bare: $(cat "$work/pack-$program.err")"
done

"$build/kavro-modem-sim" --link "$work/com1" --restart-ms 100 --save "$work/received" \
  >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 200); do [ -L "$work/com1" ] && break; sleep 0.05; done
[ -L "$work/com1" ] || fail "kavro-modem-sim did not start: $(cat "$work/sim.err")"
pty=$(readlink "$work/com1")

# Runs /PROGRAM in the root with the modem on COM 1; its output in $work/PROGRAM.log.
in_root() {  # PROGRAM
  local status=0
  printf 'YY\nY' | KAVRO_COM1=$pty KAVRO_COM2=none KAVRO_COM3=none KAVRO_COM4=none \
    timeout 120 unshare --mount --propagation private sh -c '
      mount --rbind /dev "$1/dev" && mount -t proc proc "$1/proc" &&
      exec chroot "$1" "/$2"' _ "$root" "$1" >"$work/$1.log" 2>&1 || status=$?
  return "$status"
}

status=0
in_root dynamic-560 || status=$?
[ "$status" = 127 ] || fail "the dynamic program ended with $status in the root: $(cat "$work/dynamic-560.log")"
grep -q 'libssl.so.3\|libcrypto.so.3\|libcares.so.2' "$work/dynamic-560.log" ||
  fail "the dynamic program did not miss a library: $(cat "$work/dynamic-560.log")"

status=0
in_root carrier-560 || status=$?
[ "$status" = 0 ] || fail "the packed carrier ended with $status: $(tail -n 5 "$work/carrier-560.log")"
grep -q 'Firmware upload to Modem completed succesfully' "$work/carrier-560.log" || fail "no success line"
cmp "$work/received/loader.srec" "$work/loader.srec" || fail "the modem received another loader"
cmp "$work/received/flash.srec" "$work/flash.srec" || fail "the modem received other flash code"
left=$(cd "$root" && ls -A | grep -v -x -e dev -e proc -e tmp -e lib -e lib64 -e usr \
         -e carrier-560 -e dynamic-560 || true)
[ -z "$left" ] || fail "the run left in the root: $left"
echo "carrier: a whole upgrade in a root without OpenSSL or c-ares; the dynamic program cannot start there"
