# The USB adapter is pulled out (QMP device_del) while the flash code is on
# its way: outcome 8 within 2 s of the device going, a line on stderr, and
# nothing left behind.
device=usb images=delivered
sim_args=(--pace)
expect_status=8 expect_line="Upload failed. Turn off Modem and try again."
guest_case() {
  (while [ -e /sys/class/tty/ttyUSB0 ]; do sleep 0.05; done; cut -d' ' -f1 /proc/uptime >/tmp/gone) &
  printf 'yy\ry' | KAVRO_COM1=/dev/ttyUSB0 KAVRO_COM2=none KAVRO_COM3=none KAVRO_COM4=none \
    kavro-upgrade
  local status=$?
  echo "UNPLUG $(cat /tmp/gone) $(cut -d' ' -f1 /proc/uptime)"
  return $status
}
# Once the modem has 4000 bytes of the flash code (about 1 s of the line).
flash_under_way() { [ "$(stat -c %s "$work/received/flash.srec" 2>/dev/null || echo 0)" -ge 4000 ]; }
during_run() {
  wait_for 90 flash_under_way || return 0
  qmp '{"execute":"device_del","arguments":{"id":"u"}}'
}
check_case() {
  local times
  times=$(guest_lines 'OUT: UNPLUG ')
  note "device gone, program ended (guest uptime, s): $times"
  awk -v t="$times" 'BEGIN { split(t, s, " "); exit !(s[1] > 0 && s[2] - s[1] <= 2) }' ||
    fail "the run did not end within 2 s of the device going: $times"
  guest_has 'ERR: ' 'ttyUSB0' || fail "no line on stderr names the device"
}
