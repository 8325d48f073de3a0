# The delivered image sizes through a USB adapter (ftdi_sio), named by its
# /dev/serial/by-id link, to a modem that takes bytes at the line's pace; the
# line stands idle for less than 0.5% of the transfer.
device=usb images=delivered run_limit=300
sim_args=(--pace)
guest_case() {
  printf 'yy\ry' | KAVRO_COM1=$(echo /dev/serial/by-id/usb-*) KAVRO_COM2=none KAVRO_COM3=none \
    KAVRO_COM4=none kavro-upgrade
}
check_case() {
  check_images
  local idle transfer
  idle=$(summary_field idle_ms) transfer=$(summary_field transfer_ms)
  note "line idle $idle ms of a $transfer ms transfer"
  [ -n "$transfer" ] && [ $((idle * 1000)) -lt $((transfer * 5)) ] ||
    fail "the line stood idle $idle ms of $transfer ms (0.5% at most)"
}
