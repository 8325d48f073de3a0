# A user outside the group dialout, which owns the port: outcome 13 and a
# hint on stderr that names the group (read from the guest's /etc/group by a
# program that has no NSS modules to ask). The port is chosen by hand: the
# search would pass it over, with the same hint.
device=isa
expect_status=13 expect_line="Unexpected error on COM1"
guest_case() {
  chown 1000:1000 /work
  printf 'yyS1y' | KAVRO_COM1=/dev/ttyS1 KAVRO_COM2=none KAVRO_COM3=none KAVRO_COM4=none \
    su -p -s /bin/sh kavro -c kavro-upgrade
}
check_case() {
  guest_has 'ERR: ' 'dialout' || fail "the stderr hint does not name dialout"
}
