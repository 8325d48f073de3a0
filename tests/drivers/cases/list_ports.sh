# --list-ports in a guest with a USB adapter (ttyUSB0) and an ISA UART at
# 0x2F8 (ttyS1), read through a pipe, while a run that waits at the upload
# question holds ttyUSB0.
device=usb expect_line="/dev/ttyUSB0"
qemu_extra=(-chardev null,id=n -device isa-serial,chardev=n)
guest_case() {
  mkfifo /tmp/keys
  KAVRO_COM1=/dev/ttyUSB0 KAVRO_COM2=none KAVRO_COM3=none KAVRO_COM4=none \
    kavro-upgrade </tmp/keys >/tmp/holder.out 2>&1 &
  local holder=$! tries=0
  exec 3>/tmp/keys
  printf 'yy\r' >&3
  until grep -q "FLOCK .* $holder " /proc/locks || [ $tries -ge 600 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  echo "HOLDER $holder"
  kavro-upgrade --list-ports | cat
  local status=$?
  printf 'n' >&3
  exec 3>&-
  tries=0
  while kill -0 $holder 2>/dev/null && [ $tries -lt 300 ]; do sleep 0.1; tries=$((tries + 1)); done
  return $status
}
check_case() {
  local out holder
  out=$(guest_lines 'OUT: ')
  holder=$(guest_lines 'OUT: HOLDER ')
  grep -q '^/dev/ttyUSB0 (/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_.*): driver ftdi_sio; USB 0403:6001, manufacturer "QEMU", product "QEMU USB SERIAL", serial ".*"; held: another kavro-upgrade run (pid '"$holder"', user [^)]*) has it open; no COM port$' <<<"$out" ||
    fail "ttyUSB0 is not listed with 0403:6001 and the run $holder that holds it"
  grep -q '^/dev/ttyS1: .*UART type [1-9].*I/O port 0x2F8; not held; COM 2$' <<<"$out" ||
    fail "ttyS1 is not listed with its I/O port and COM 2"
  grep -q '^/dev/ttyS2: .*no UART' <<<"$out" || fail "ttyS2 is not listed as no UART"
}
