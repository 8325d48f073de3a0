# A whole small upgrade of a 336 model on a PCI serial card (ttyS1) whose
# UART clock runs at 4 times the standard one: the guest's 8250 runs at the
# rate the program set, the line at 4 times that. QEMU's UART carries the
# clock (baudbase), so the host pty shows the line's own rate: QEMU rounds a
# rate up to the next standard termios speed, and 28800 (the 336's probe on
# a 4-times port) would reach a --port-clock 4 modem as 38400 times 4.
device=pci model=336
qemu_extra=(-global pci-serial.baudbase=460800)
guest_case() {
  printf 'yy\ry' | KAVRO_COM1=/dev/ttyS1 KAVRO_COM2=none KAVRO_COM3=none KAVRO_COM4=none \
    kavro-upgrade
}
check_case() {
  check_images
  guest_has 'OUT: ' -x '4 \* speed port found\.' || fail "no 4-times port was found"
}
