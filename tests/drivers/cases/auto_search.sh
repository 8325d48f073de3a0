# The automatic search with the guest's own mapping (COM n is /dev/ttyS<n-1>):
# ttyS0 is the kernel's console and is passed over without a byte sent,
# ttyS2 and ttyS3 have no UART and are passed over, the modem on COM 2
# (ttyS1) is found.
device=isa
guest_case() { printf 'yy\ry' | kavro-upgrade; }
check_case() {
  check_images
  guest_has 'OUT: ' -x 'Found COM 2 *' || fail "the search did not list COM 2 alone"
  guest_has 'OUT: ' 'Testing COM1' && fail "COM 1, the kernel's console, was tested"
  guest_has 'ERR: ' -x "kavro-upgrade: the search passed over COM1 (/dev/ttyS0): the kernel's console: kernel messages go out on it" ||
    fail "no line on why COM 1 was passed over"
  guest_has 'OUT: ' -x 'Modem found on COM2' || fail "the modem on COM 2 was not found"
}
