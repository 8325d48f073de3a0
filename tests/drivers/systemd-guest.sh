# The Debian guest that runs systemd, sourced by run-case for the cases that
# set guest=systemd: udev, logind, ModemManager and a serial getty, as on a
# user's machine, booted with the rig's kernel from one initramfs.

# The root file system stands in memory beside the archive it came from. No
# status lines and no console getty: the console carries the case's output.
guest_memory=1024
guest_append="systemd.show_status=0 systemd.getty_auto=0"

# The root file system: Debian's own packages, made once by mmdebstrap and
# kept in the build cache under a key of everything that goes into it.
systemd_packages=systemd,systemd-sysv,udev,dbus,modemmanager,libpam-systemd
systemd_root_options=(--variant=minbase "--include=$systemd_packages"
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*'
  --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*'
  bookworm)

fetch_systemd_root() {
  local cache=$build/drivers-cache key
  command -v mmdebstrap >/dev/null || skip "mmdebstrap is not installed (scripts/deps installs it)"
  command -v bsdtar >/dev/null || skip "bsdtar is not installed (scripts/deps installs it)"
  key=$(printf '%s\n' "${systemd_root_options[@]}" | sha256sum | cut -c1-16)
  systemd_root=$cache/systemd-root-$key.cpio
  exec 9>"$cache/systemd-root.lock"
  flock -w 900 9 || die "the root file system cache $cache stays locked"
  if [ ! -s "$systemd_root" ]; then
    note "building the systemd guest's root file system with mmdebstrap"
    local made=$SECONDS
    rm -f "$cache"/systemd-root.tar "$cache"/systemd-root-*.cpio
    mmdebstrap --quiet "${systemd_root_options[@]}" "$cache/systemd-root.tar" >&2 ||
      die "mmdebstrap failed"
    # newc cpio, the kernel's initramfs format, from the tar as it stands:
    # owners and device nodes kept without root.
    bsdtar --format=newc -cf "$systemd_root.new" @"$cache/systemd-root.tar" ||
      die "bsdtar cannot convert the root file system"
    rm -f "$cache/systemd-root.tar"
    mv "$systemd_root.new" "$systemd_root"
    note "root file system made in $((SECONDS - made)) s ($(du -m "$systemd_root" | cut -f1) MB)"
  fi
  exec 9>&-
}

# The case's layer over the root: the modules, the program, the case, and the
# settings of the machine the case describes. The kernel unpacks both
# archives in turn, so this layer's files stand over the root's.
build_systemd_initramfs() {
  local top=$work/layer
  mkdir -p "$top"/{kmod,usr/local/bin,etc/udev/rules.d,work} \
    "$top"/etc/systemd/system/{multi-user.target.wants,getty.target.wants}
  cp "$(command -v busybox)" "$top/busybox"
  cp "$modules"/*.ko "$top/kmod/"
  cp "$work/kavro-upgrade" "$top/usr/local/bin/kavro-upgrade"
  # Before systemd: the USB modules, which a full system would load from its
  # own kernel package.
  cat >"$top/init" <<'EOF'
#!/busybox sh
for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  /busybox insmod /kmod/$module.ko
done
exec /lib/systemd/systemd
EOF
  echo kavro-guest >"$top/etc/hostname"
  # ModemManager's filter leaves a plain FTDI adapter alone; this machine's
  # owner has told it to probe the one that carries the modem.
  echo 'ACTION=="add|change", SUBSYSTEM=="tty", ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001", ENV{ID_MM_DEVICE_PROCESS}="1"' \
    >"$top/etc/udev/rules.d/78-kavro-probe-adapter.rules"
  if [ -n "${KAVRO_MM_DEBUG:-}" ]; then
    mkdir -p "$top/etc/systemd/system/ModemManager.service.d"
    printf '[Service]\nExecStart=\nExecStart=/usr/sbin/ModemManager --debug\n' >"$top/etc/systemd/system/ModemManager.service.d/debug.conf"
  fi
  ln -s /lib/systemd/system/serial-getty@.service \
    "$top/etc/systemd/system/getty.target.wants/serial-getty@ttyS1.service"
  # The case runs once the machine is up, and prints what the host reads on
  # the console, as the busybox guest's init does.
  cat >"$top/etc/systemd/system/kavro-case.service" <<'EOF'
[Unit]
Description=kavro driver case
After=multi-user.target

[Service]
Type=simple
ExecStart=/usr/local/bin/kavro-case
EOF
  ln -s ../kavro-case.service "$top/etc/systemd/system/multi-user.target.wants/kavro-case.service"
  { echo '#!/bin/bash'
    declare -f guest_case
    cat <<'EOF'
exec >/dev/ttyS0 2>&1
systemctl is-system-running --wait >/tmp/state
echo "KAVRO-CASE-START $(cut -d' ' -f1 /proc/uptime) $(cat /tmp/state)"
cd /work
guest_case >/tmp/out 2>/tmp/err
status=$?
sed 's/^/OUT: /' /tmp/out
sed 's/^/ERR: /' /tmp/err
ls -A /work | sed 's/^/LEFT: /'
echo "KAVRO-CASE-STATUS $status"
systemctl poweroff --force --force
EOF
  } >"$top/usr/local/bin/kavro-case"
  chmod 0755 "$top/init" "$top/usr/local/bin/kavro-case"
  (cd "$top" && find . | cpio -o -H newc -R 0:0 --quiet) >"$work/layer.cpio"
  cat "$systemd_root" "$work/layer.cpio" >"$work/initrd"
}
