# On the 8250 the modem stops taking the flash code: the kernel's queue and
# the UART fill up, and the run ends with outcome 8 after the transfer's
# room limit. (On USB this fault would freeze QEMU itself.)
device=isa run_limit=240
sim_args=(--stop-reading-at 2000)
expect_status=8 expect_line="Upload failed. Turn off Modem and try again."
guest_case() {
  printf 'yy\ry' | KAVRO_COM1=/dev/ttyS1 KAVRO_COM2=none KAVRO_COM3=none KAVRO_COM4=none \
    kavro-upgrade
}
check_case() { :; }
