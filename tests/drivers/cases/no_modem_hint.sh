# The automatic search on the guest's own mapping finds no modem (the modem
# sits on a USB adapter, which no COM port names): outcome 3, and stderr
# names the adapter by its by-id link and says how to use it.
device=usb
expect_status=3 expect_line="There was not found a modem."
guest_case() { printf 'yy\r' | kavro-upgrade; }
check_case() {
  guest_has 'ERR: ' 'outside COM 1-4: /dev/ttyUSB0 (/dev/serial/by-id/usb-QEMU.*KAVRO_COM1=/dev/serial/by-id/usb-QEMU' ||
    fail "stderr does not name the USB adapter and how to use it"
}
