# ModemManager probes the adapter but makes no modem of it (the simulated
# modem's answers lack the CR LF in front), so it cannot be asked to leave it
# alone: the first run's stderr gives the udev rule that keeps ModemManager
# off the adapter. The rig's own rule puts the adapter on ModemManager's
# allow list (ID_MM_DEVICE_PROCESS=1), which its filter takes before the
# ignore mark, so the rule clears that list as well.
# Put in place as it says, the rule takes (udev marks the adapter
# ID_MM_DEVICE_IGNORE and no longer ID_MM_DEVICE_PROCESS), and the next run
# finds the modem with nothing to say of ModemManager and uploads the
# firmware, while ModemManager never has the adapter open.
guest=systemd device=usb run_limit=300
qemu_extra=(-chardev null,id=g -device isa-serial,chardev=g)
guest_case() {
  local adapter tries=0 advice file
  adapter=$(echo /dev/serial/by-id/usb-*)
  # Until ModemManager has done with the adapter, it holds it open.
  until journalctl -u ModemManager --no-pager | grep -q "couldn't create modem" ||
        [ $tries -ge 900 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  printf 'yy\ry' | KAVRO_COM3=$adapter KAVRO_COM4=none kavro-upgrade >/tmp/first.out 2>/tmp/first.err
  echo "FIRST $?"
  sed 's/^/FIRST-ERR /' /tmp/first.err
  advice=$(sed -n 's/.*put this line in \(\/[^ ]*\) and run .*: \(ACTION==.*\)$/\1 \2/p' /tmp/first.err)
  file=${advice%% *}
  echo "RULE-FILE $file"
  [ -n "$file" ] && echo "${advice#* }" >"$file"
  # As the advice says: every device, the USB adapter's own included.
  udevadm control --reload
  udevadm trigger
  udevadm settle
  echo "UDEV-IGNORE $(grep -c '^E:ID_MM_DEVICE_IGNORE=1$' /run/udev/data/c188:0)"
  echo "UDEV-PROCESS $(grep -c '^E:ID_MM_DEVICE_PROCESS=1$' /run/udev/data/c188:0)"
  rm -f /work/kavro-trace-*.log
  # While the run has the adapter open, ModemManager's descriptors are
  # looked at every 50 ms: it must never have it too.
  (
    while [ ! -e /tmp/run-ended ]; do
      run=$(pidof kavro-upgrade)
      if [ -n "$run" ] && ls -l /proc/$run/fd 2>/dev/null | grep -q 'ttyUSB0'; then
        for pid in $(pidof ModemManager); do
          # Both at once only where the run still has it after the look.
          ls -l /proc/$pid/fd 2>/dev/null | grep -q 'ttyUSB0' &&
            ls -l /proc/$run/fd 2>/dev/null | grep -q 'ttyUSB0' && echo "MM-HAD-PORT $pid"
        done
        echo LOOKED >>/tmp/looks
      fi
      sleep 0.05
    done
  ) >/tmp/watch 2>&1 &
  local watcher=$!
  # The next run finds and identifies the modem, has nothing to say of
  # ModemManager and uploads the firmware (again, with /O, where the first
  # run got through: the modem now has the package's version).
  printf 'yy\ry' | KAVRO_COM3=$adapter KAVRO_COM4=none kavro-upgrade /O
  local status=$?
  touch /tmp/run-ended
  wait $watcher
  echo "MM-FD-LOOKS $(wc -l </tmp/looks)"
  cat /tmp/watch
  return $status
}
check_case() {
  local out err
  out=$(guest_lines 'OUT: ') err=$(guest_lines 'ERR: ')
  grep -q '^FIRST-ERR .*ModemManager runs and may probe COM3 (/dev/serial/by-id/usb-QEMU[^)]*).*put this line in /etc/udev/rules.d/99-kavro-modemmanager-ignore.rules .*ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001", ATTRS{serial}=="[^"]*", ENV{ID_MM_DEVICE_IGNORE}="1", ENV{ID_MM_DEVICE_PROCESS}=""$' <<<"$out" ||
    fail "stderr does not give the udev rule for the adapter"
  grep -qx 'RULE-FILE /etc/udev/rules.d/99-kavro-modemmanager-ignore.rules' <<<"$out" ||
    fail "no rule file named"
  grep -qx 'UDEV-IGNORE 1' <<<"$out" || fail "udev did not take the rule"
  grep -qx 'UDEV-PROCESS 0' <<<"$out" || fail "the adapter is still on ModemManager's allow list"
  grep -qx 'MM-FD-LOOKS [1-9][0-9]*' <<<"$out" || fail "ModemManager's descriptors were never looked at"
  ! grep -q '^MM-HAD-PORT' <<<"$out" || fail "ModemManager had the adapter open during the run"
  check_images
  ! grep -q ModemManager <<<"$err" || fail "the second run still speaks of ModemManager"
}
