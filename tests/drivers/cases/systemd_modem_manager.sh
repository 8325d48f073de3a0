# A whole upgrade on a Debian machine that runs systemd, with ModemManager
# set to probe the USB adapter that carries the modem (COM 3): the run takes
# the device from ModemManager and hands it back, and holds logind's
# inhibitor through the download, so `systemctl suspend` is refused then and
# allowed after. The automatic search passes over the console (COM 1) and
# the port a getty holds (COM 2).
# The modem frames its answers in CR LF, as one in verbose result mode does:
# ModemManager takes a port for AT only then.
guest=systemd device=usb run_limit=300
sim_args=(--noise '\x0d\x0a')
qemu_extra=(-chardev null,id=g -device isa-serial,chardev=g)
guest_case() {
  local adapter tries=0
  adapter=$(echo /dev/serial/by-id/usb-*)
  echo "ADAPTER $adapter $(stat -c %G /dev/ttyUSB0)"
  until mmcli -L 2>/dev/null | grep -q /Modem/ || [ $tries -ge 900 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  echo "MM-BEFORE $(mmcli -L 2>&1 | tr '\n' ' ')"
  # While the run holds its inhibitor, a suspend is refused.
  (
    tries=0
    until systemd-inhibit --list --no-legend 2>/dev/null | grep -q kavro-upgrade ||
          [ $tries -ge 1200 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    systemd-inhibit --list --no-pager --no-legend | sed 's/^/INHIBITOR /'
    # The dry run judges the inhibitors as the real one does: refused here,
    # it stands for the real one after the run.
    systemctl suspend --check-inhibitors=yes --dry-run >/dev/null 2>&1
    echo "SUSPEND-DRY-DURING-STATUS $?"
    systemctl suspend --check-inhibitors=yes 2>&1 | sed 's/^/SUSPEND-DURING /'
    echo "SUSPEND-DURING-STATUS ${PIPESTATUS[0]}"
  ) >/tmp/during 2>&1 &
  local watcher=$!
  # While the run has the adapter open, ModemManager's descriptors are
  # looked at every 50 ms: once inhibited, it must not have it too.
  (
    while [ ! -e /tmp/run-ended ]; do
      run=$(pidof kavro-upgrade)
      if [ -n "$run" ] && ls -l /proc/$run/fd 2>/dev/null | grep -q 'ttyUSB0'; then
        for pid in $(pidof ModemManager); do
          # Both at once only where the run still has it after the look:
          # at its end the run closes the port and hands it back, and
          # ModemManager may open it between the two looks.
          ls -l /proc/$pid/fd 2>/dev/null | grep -q 'ttyUSB0' &&
            ls -l /proc/$run/fd 2>/dev/null | grep -q 'ttyUSB0' && echo "MM-HAD-PORT $pid"
        done
        echo LOOKED >>/tmp/looks
      fi
      sleep 0.05
    done
  ) >/tmp/fd-watch 2>&1 &
  local fd_watcher=$!
  printf 'yy\ry' | KAVRO_COM3=$adapter KAVRO_COM4=none KAVRO_TRACE=/tmp/trace kavro-upgrade
  local status=$?
  touch /tmp/run-ended
  wait $watcher
  wait $fd_watcher
  cat /tmp/fd-watch
  echo "MM-FD-LOOKS $(wc -l </tmp/looks)"
  cat /tmp/during
  grep -E 'logind|ModemManager' /tmp/trace | sed 's/^/TRACE /'
  echo "INHIBITORS-AFTER $(systemd-inhibit --list --no-legend | grep -c kavro-upgrade)"
  systemctl suspend --check-inhibitors=yes --dry-run 2>&1 | sed 's/^/SUSPEND-AFTER /'
  echo "SUSPEND-AFTER-STATUS ${PIPESTATUS[0]}"
  # ModemManager probes the adapter again and finds the modem.
  tries=0
  until mmcli -L 2>/dev/null | grep -q /Modem/ || [ $tries -ge 900 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  echo "MM-AFTER $(mmcli -L 2>&1 | tr '\n' ' ')"
  return $status
}
check_case() {
  check_images
  local out err
  out=$(guest_lines 'OUT: ') err=$(guest_lines 'ERR: ')
  grep -q '^ADAPTER /dev/serial/by-id/usb-QEMU.* dialout$' <<<"$out" ||
    fail "udev made no by-id link or left the adapter outside dialout"
  grep -q '^MM-BEFORE .*/Modem/' <<<"$out" || fail "ModemManager had no modem on the adapter"
  grep -q 'passed over COM2 (/dev/ttyS1): agetty (pid [0-9]*, user root) has it open' <<<"$err" ||
    fail "the search did not pass over COM 2 naming agetty"
  grep -q 'ModemManager had the modem on COM3 (/dev/serial/by-id/usb-QEMU[^)]*); it left the device alone' <<<"$err" ||
    fail "stderr does not say that the run took the adapter from ModemManager"
  grep -q '^INHIBITOR .*kavro-upgrade.*COM3.*block' <<<"$out" || fail "no inhibitor of the run was listed"
  grep -q '^SUSPEND-DURING .*inhibited by "kavro-upgrade"' <<<"$out" ||
    fail "the suspend during the download was not refused for the run's inhibitor"
  grep -qx 'SUSPEND-DURING-STATUS [1-9][0-9]*' <<<"$out" || fail "the suspend during the download did not fail"
  grep -qx 'SUSPEND-DRY-DURING-STATUS [1-9][0-9]*' <<<"$out" ||
    fail "a dry run of the suspend during the download was not refused"
  grep -qx 'INHIBITORS-AFTER 0' <<<"$out" || fail "the run's inhibitor outlived it"
  grep -qx 'SUSPEND-AFTER-STATUS 0' <<<"$out" || fail "a suspend after the run was not allowed"
  grep -q '^MM-AFTER .*/Modem/' <<<"$out" || fail "ModemManager does not see the modem again"
  ! grep -q '^MM-HAD-PORT' <<<"$out" || fail "ModemManager had the adapter open during the run"
  grep -qx 'MM-FD-LOOKS [1-9][0-9]*' <<<"$out" || fail "ModemManager's descriptors were never looked at"
}
