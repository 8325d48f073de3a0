# ModemManager probes the adapter but makes no modem of it (the simulated
# modem's answers lack the CR LF in front), so it cannot be asked to leave it
# alone: the first run's stderr gives the udev rule that keeps ModemManager
# off the adapter (here ModemManager's probing has left the modem deaf to
# that run's search).
# Put in place as it says, the rule takes (udev marks the adapter
# ID_MM_DEVICE_IGNORE), and the next run finds the modem with nothing to say
# of ModemManager.
guest=systemd device=usb run_limit=300
expect_status=5 expect_line="There was not selected any firmware."
qemu_extra=(-chardev null,id=g -device isa-serial,chardev=g)
guest_case() {
  local adapter tries=0 advice file
  adapter=$(echo /dev/serial/by-id/usb-*)
  # Until ModemManager has done with the adapter, it holds it open.
  until journalctl -u ModemManager --no-pager | grep -q "couldn't create modem" ||
        [ $tries -ge 900 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  printf 'yy\ry' | KAVRO_COM3=$adapter KAVRO_COM4=none kavro-upgrade >/tmp/first.out 2>/tmp/first.err
  echo "FIRST $?"
  sed 's/^/FIRST-ERR /' /tmp/first.err
  advice=$(sed -n 's/.*put this line in \(\/[^ ]*\) and run .*: \(ACTION==.*\)$/\1 \2/p' /tmp/first.err)
  file=${advice%% *}
  echo "RULE-FILE $file"
  [ -n "$file" ] && echo "${advice#* }" >"$file"
  # As the advice says: every device, the USB adapter's own included.
  udevadm control --reload
  udevadm trigger
  udevadm settle
  echo "UDEV-IGNORE $(grep -c '^E:ID_MM_DEVICE_IGNORE=1$' /run/udev/data/c188:0)"
  rm -f /work/kavro-trace-*.log
  # The next run finds and identifies the modem and has nothing to say of
  # ModemManager; the upload is declined.
  printf 'yy\rn' | KAVRO_COM3=$adapter KAVRO_COM4=none kavro-upgrade
}
check_case() {
  local out err
  out=$(guest_lines 'OUT: ') err=$(guest_lines 'ERR: ')
  grep -q '^FIRST-ERR .*ModemManager runs and may probe COM3 (/dev/serial/by-id/usb-QEMU[^)]*).*put this line in /etc/udev/rules.d/99-kavro-modemmanager-ignore.rules .*ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001", ATTRS{serial}=="[^"]*", ENV{ID_MM_DEVICE_IGNORE}="1"$' <<<"$out" ||
    fail "stderr does not give the udev rule for the adapter"
  grep -qx 'RULE-FILE /etc/udev/rules.d/99-kavro-modemmanager-ignore.rules' <<<"$out" ||
    fail "no rule file named"
  grep -qx 'UDEV-IGNORE 1' <<<"$out" || fail "udev did not take the rule"
  ! grep -q ModemManager <<<"$err" || fail "the second run still speaks of ModemManager"
}
