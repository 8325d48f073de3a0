# The run is killed outright (SIGKILL) in the middle of the flash code: the
# machine may sleep again at once, and ModemManager has the adapter back and
# probes it again (it finds no modem there: the modem waits in its download
# mode), though no exit routine ran.
guest=systemd device=usb run_limit=300 images=delivered
sim_args=(--noise '\x0d\x0a' --pace)
expect_status=0 expect_line="KILLED 137" check_records=no
qemu_extra=(-chardev null,id=g -device isa-serial,chardev=g)
guest_case() {
  local adapter tries=0 run
  adapter=$(echo /dev/serial/by-id/usb-*)
  until mmcli -L 2>/dev/null | grep -q /Modem/ || [ $tries -ge 900 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  mkfifo /tmp/keys
  KAVRO_COM3=$adapter KAVRO_COM4=none kavro-upgrade </tmp/keys >/tmp/run.out 2>&1 &
  run=$!
  printf 'yy\ry' >/tmp/keys
  tries=0
  until systemd-inhibit --list --no-legend 2>/dev/null | grep -q kavro-upgrade ||
        [ $tries -ge 1200 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  sleep 3  # into the flash code
  kill -KILL $run
  wait $run
  echo "KILLED $?"
  tries=0
  while systemd-inhibit --list --no-legend | grep -q kavro-upgrade && [ $tries -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  echo "INHIBITORS-AFTER $(systemd-inhibit --list --no-legend | grep -c kavro-upgrade)"
  # ModemManager opens the port again once the inhibition is gone.
  local probing=no manager
  manager=$(pidof ModemManager)
  tries=0
  while [ $probing = no ] && [ $tries -lt 300 ]; do
    ls -l /proc/$manager/fd 2>/dev/null | grep -q ttyUSB0 && probing=yes
    sleep 0.1
    tries=$((tries + 1))
  done
  echo "MM-PROBES-AGAIN $probing"
  # A run killed outright leaves its folder for the next run to clear.
  rm -rf /work/kavro-upgrade.*
}
check_case() {
  local out
  out=$(guest_lines 'OUT: ')
  grep -qx 'INHIBITORS-AFTER 0' <<<"$out" || fail "the inhibitor outlived the killed run"
  grep -qx 'MM-PROBES-AGAIN yes' <<<"$out" || fail "ModemManager does not have the adapter back"
}
