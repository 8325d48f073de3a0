#!/bin/bash
# The memory of a signed package of the largest size the format allows, in
# each signature form: the peak resident size (VmHWM, sampled every 10 ms) of
# --package-info, of --check against the simulated modem, and of a run up to
# the start of the flash code, which is then ended with SIGTERM; and what the
# run still holds once the images are extracted (its resident size and
# whether the sealed copy is still open). Prints figures, asserts nothing.
#   bench/signed_memory.sh [BUILD-FOLDER] [FLASH-BYTES]
set -u
build=$(realpath "${1:-build}")
flash_size=${2:-536870911}
program=$build/tests/kavro-upgrade-test
work=$(mktemp -d /tmp/kavro-signed-memory.XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" || exit 1

mkdir -p root/etc/kavro-upgrade/keys.d root/etc/kavro-upgrade/revoked.d
minisign -G -W -p maker.pub -s maker.key >/dev/null || exit 1
"$build/kavro-firmware-gen" loader loader.srec
"$build/kavro-firmware-gen" flash --size "$flash_size" flash.srec
"$build/kavro-pack" --description "KAVRO vimbra 560 Voice V1.20," --loader loader.srec \
  --flash flash.srec --output pkg "$build/kavro-upgrade" >/dev/null || exit 1
rm flash.srec
minisign -S -s maker.key -m pkg -t "KAVRO vimbra 560 Voice V1.20," >/dev/null
id=$(KAVRO_TEST_TRUST_ROOT=$work/root "$program" --package-info --package pkg 2>&1 |
  sed -n 's/.*(key \([0-9A-F]\{16\}\).*/\1/p' | head -1)
export KAVRO_TEST_TRUST_ROOT=$work/root KAVRO_COM2=none KAVRO_COM3=none KAVRO_COM4=none
export KAVRO_LOCK_DIR=$work

# Runs "$@" in the background and samples its VmHWM until it ends; with
# WATCH set, also its VmRSS and its sealed copy once WATCH appears in the
# simulator's log, and then ends it with SIGTERM.
measure() {
  "$@" >out.txt 2>err.txt &
  local pid=$! peak=0 after="" seconds
  local start=$(date +%s.%N)
  while kill -0 $pid 2>/dev/null; do
    peak=$(awk '/VmHWM/ {print $2}' /proc/$pid/status 2>/dev/null || echo "$peak")
    if [ -n "${WATCH:-}" ] && [ -z "$after" ] && grep -q "$WATCH" sim.err 2>/dev/null; then
      after="$(awk '/VmRSS/ {print $2}' /proc/$pid/status) KiB resident, sealed copy $(
        ls -l /proc/$pid/fd 2>/dev/null | grep -c 'memfd:kavro-package') open"
      kill -TERM $pid
    fi
    sleep 0.01
  done
  wait $pid
  local status=$?
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  printf '    %-44s status %3d, %6.1f s, peak %7d KiB%s\n' "$LABEL" $status "$seconds" "$peak" \
    "${after:+; after extraction: $after}"
}

echo "signed package of $(stat -c %s pkg) bytes (flash code $flash_size bytes), key $id"
cp maker.pub "root/etc/kavro-upgrade/keys.d/$id.pub"
for form in prehashed legacy; do
  rm -f pkg.minisig
  if [ $form = legacy ]; then legacy=-l; else legacy=; fi
  minisign -S $legacy -s maker.key -m pkg -t "KAVRO vimbra 560 Voice V1.20," >/dev/null
  echo "  $form form:"
  LABEL="--package-info" measure "$program" --package-info --package pkg
  "$build/kavro-modem-sim" --link "$work/modem" >sim.out 2>sim.err &
  sim=$!
  sleep 0.5
  export KAVRO_COM1=$work/modem
  LABEL="--check --com 1" measure "$program" --check --com 1 --package pkg
  WATCH="taking the flash code" LABEL="run to the flash code, then SIGTERM" \
    measure "$program" --yes --com 1 --package pkg
  kill $sim 2>/dev/null
  wait $sim 2>/dev/null
done
