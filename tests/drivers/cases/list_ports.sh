# --list-ports in a guest with a USB adapter (ttyUSB0) and an ISA UART at
# 0x2F8 (ttyS1), read through a pipe.
device=usb expect_line="/dev/ttyUSB0"
qemu_extra=(-chardev null,id=n -device isa-serial,chardev=n)
guest_case() { kavro-upgrade --list-ports | cat; }
check_case() {
  local out
  out=$(guest_lines 'OUT: ')
  grep -q '^/dev/ttyUSB0 (/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_.*): driver ftdi_sio; USB 0403:6001, manufacturer "QEMU", product "QEMU USB SERIAL"' <<<"$out" ||
    fail "ttyUSB0 is not listed with 0403:6001"
  grep -q '^/dev/ttyS1: .*UART type [1-9].*I/O port 0x2F8.*COM 2$' <<<"$out" ||
    fail "ttyS1 is not listed with its I/O port and COM 2"
  grep -q '^/dev/ttyS2: .*no UART' <<<"$out" || fail "ttyS2 is not listed as no UART"
}
