# The automatic search with the guest's own mapping (COM n is /dev/ttyS<n-1>):
# ttyS0 is the console's UART and stays silent, ttyS2 and ttyS3 have no UART
# and are passed over, the modem on COM 2 (ttyS1) is found.
device=isa
guest_case() { printf 'yy\ry' | kavro-upgrade; }
check_case() {
  check_images
  guest_lines 'OUT: ' | grep -qx 'Found COM 1 2 *' || fail "the search did not list COM 1 and 2 alone"
  guest_lines 'OUT: ' | grep -qx 'No response on COM1' || fail "COM 1 was not tested"
  guest_lines 'OUT: ' | grep -qx 'Modem found on COM2' || fail "the modem on COM 2 was not found"
}
