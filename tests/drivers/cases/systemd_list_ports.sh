# --list-ports on the systemd guest: it names what holds each port, the getty
# on ttyS1 among them, and opens none.
guest=systemd device=usb run_limit=200 expect_line="/dev/ttyUSB0"
qemu_extra=(-chardev null,id=g -device isa-serial,chardev=g)
guest_case() {
  local tries=0 pid getty=
  until [ -n "$getty" ] || [ $tries -ge 300 ]; do
    for pid in $(pidof agetty); do
      [ "$(readlink /proc/$pid/fd/0)" = /dev/ttyS1 ] && getty=$pid
    done
    sleep 0.1
    tries=$((tries + 1))
  done
  echo "AGETTY $getty"
  kavro-upgrade --list-ports | cat
}
check_case() {
  local out pid
  out=$(guest_lines 'OUT: ')
  pid=$(guest_lines 'OUT: AGETTY ')
  [ -n "$pid" ] || fail "no agetty runs"
  grep -q "^/dev/ttyS1: .*agetty (pid $pid, user root)" <<<"$out" ||
    fail "the ttyS1 line does not name agetty $pid"
  grep -q '^/dev/ttyUSB0 (/dev/serial/by-id/usb-QEMU' <<<"$out" || fail "the USB adapter is not listed"
}
check_images() { :; }
