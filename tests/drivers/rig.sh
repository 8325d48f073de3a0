# The rig's steps, sourced by run-case. Each case file sets the variables and
# the guest_case function that run-case lists; these functions do the rest.
# Every wait is bounded. $build is the build folder, $work the case's folder.

skip() { echo "SKIP: $*" >&2; exit 77; }
fail() { echo "FAIL: $*" >&2; failed=1; }
die() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "run-case $case_name: $*" >&2; }

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

need_tools() {
  local tool
  for tool in qemu-system-x86_64 busybox cpio gzip dpkg-deb apt-get; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/deps installs it)"
  done
  [ -x "$build/carrier/kavro-upgrade" ] || die "$build/carrier/kavro-upgrade is not built"
}

# The guest kernel and the USB modules, once per build folder: the kernel
# package that linux-image-amd64 depends on, downloaded, never installed.
fetch_kernel() {
  local cache=$build/drivers-cache
  mkdir -p "$cache"
  exec 9>"$cache/lock"
  flock -w 600 9 || die "the kernel cache $cache stays locked"
  kernel=$(ls "$cache"/kernel/vmlinuz-* 2>/dev/null | head -1 || true)
  if [ -z "$kernel" ]; then
    local depends package
    depends() { apt-cache depends linux-image-amd64 2>/dev/null |
                  sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -1; }
    package=$(depends)
    [ -n "$package" ] || { apt-get update >&2 || true; package=$(depends); }
    [ -n "$package" ] || die "apt cannot name the kernel package of linux-image-amd64"
    rm -rf "$cache/download" && mkdir -p "$cache/download"
    (cd "$cache/download" && { apt-get download "$package-unsigned" >&2 ||
       { apt-get update >&2 && apt-get download "$package-unsigned" >&2; }; }) ||
      die "apt-get download $package-unsigned failed"
    rm -rf "$cache/x" && mkdir -p "$cache/x"
    dpkg-deb --fsys-tarfile "$cache"/download/*.deb |
      tar -x -C "$cache/x" --wildcards './boot/vmlinuz-*' '*/usb-common.ko' '*/usbcore.ko' \
          '*/xhci-hcd.ko' '*/xhci-pci.ko' '*/usbserial.ko' '*/ftdi_sio.ko'
    mkdir -p "$cache/kernel.new"
    find "$cache/x" -name '*.ko' -exec mv {} "$cache/kernel.new/" \;
    mv "$cache"/x/boot/vmlinuz-* "$cache/kernel.new/"
    rm -rf "$cache/x" "$cache/download" "$cache/kernel" && mv "$cache/kernel.new" "$cache/kernel"
    kernel=$(ls "$cache"/kernel/vmlinuz-* | head -1)
  fi
  exec 9>&-
  modules=$cache/kernel
}

# The package the guest runs: the static carrier with test firmware.
pack_program() {
  local size=(--records 20) flash_size=(--records 200)
  [ "$images" = delivered ] && size=() flash_size=()
  "$build/kavro-firmware-gen" loader "${size[@]}" "$work/loader.srec"
  "$build/kavro-firmware-gen" flash "${flash_size[@]}" "$work/flash.srec"
  "$build/kavro-pack" --description "KAVRO vimbra $model Voice V1.20," \
    --loader "$work/loader.srec" --flash "$work/flash.srec" \
    --output "$work/kavro-upgrade" "$build/carrier/kavro-upgrade" >/dev/null
}

# busybox, the modules, the program, the users, and an /init that runs the
# case in /work and prints its exit status as the marker.
build_initramfs() {
  local root=$work/root
  mkdir -p "$root"/{bin,dev,proc,sys,etc,modules,work,tmp}
  chmod 0755 "$root"
  cp "$(command -v busybox)" "$root/bin/busybox"
  cp "$work/kavro-upgrade" "$root/bin/kavro-upgrade"
  [ "$device" = usb ] && cp "$modules"/*.ko "$root/modules/"
  printf 'root:x:0:0:root:/:/bin/sh\nkavro:x:1000:1000:kavro:/work:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\ndialout:x:20:\nkavro:x:1000:\n' >"$root/etc/group"
  { echo '#!/bin/busybox sh'; declare -f guest_case; cat "$rig_dir/guest-init.sh"; } >"$root/init"
  chmod 0755 "$root/init"
  (cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$work/initrd"
}

start_modem() {
  "$build/kavro-modem-sim" --link "$work/com" --summary "$work/summary" --save "$work/received" \
    --model "KAVRO vimbra $model Voice" "${sim_args[@]}" </dev/null >"$work/sim.out" \
    2>"$work/sim.err" &
  sim_pid=$!
  wait_for 10 test -L "$work/com" || { cat "$work/sim.err" >&2; die "the simulator did not start"; }
}

start_qemu() {
  local wiring preload=
  case $device in
    isa) wiring=(-device isa-serial,chardev=m) ;;
    pci) wiring=(-device pci-serial,chardev=m) ;;
    usb) wiring=(-device qemu-xhci -device usb-serial,chardev=m,id=u) ;;
  esac
  [ "$device" = usb ] || preload=$build/libkavro_cts_shim.so
  mkfifo "$work/qmp.in" "$work/qmp.out"
  LD_PRELOAD=$preload qemu-system-x86_64 -accel "${KAVRO_QEMU_ACCEL:-tcg}" -m "$guest_memory" \
    -nographic -monitor none -serial "file:$work/console.log" -nic none -no-reboot \
    -kernel "$kernel" -initrd "$work/initrd" \
    -append "console=ttyS0,115200 panic=-1 quiet loglevel=3 rdinit=/init $guest_append" \
    -chardev "serial,id=m,path=$work/com" "${wiring[@]}" "${qemu_extra[@]}" \
    -chardev "pipe,id=qmp,path=$work/qmp" -mon chardev=qmp,mode=control \
    </dev/null >"$work/qemu.log" 2>&1 &
  qemu_pid=$!
  started=$SECONDS
  # QMP answers once the machine is built; without that QEMU cannot run here.
  exec 8<>"$work/qmp.in"
  cat <>"$work/qmp.out" >"$work/qmp.log" &
  qmp_reader_pid=$!
  qmp '{"execute":"qmp_capabilities"}'
  wait_for 30 grep -q '"return"' "$work/qmp.log" ||
    { cat "$work/qemu.log" >&2; stop_qemu; skip "QEMU does not start (see above)"; }
}

qmp() { echo "$1" >&8; }

stop_qemu() {
  [ -n "${qemu_pid:-}" ] || return 0
  kill -TERM "$qemu_pid" 2>/dev/null || true
  wait_for 5 eval '! kill -0 $qemu_pid 2>/dev/null' || kill -KILL "$qemu_pid" 2>/dev/null || true
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=
  [ -z "${qmp_reader_pid:-}" ] || { kill "$qmp_reader_pid" 2>/dev/null; wait "$qmp_reader_pid" || true; }
  qmp_reader_pid=
}

stop_modem() {
  [ -n "${sim_pid:-}" ] || return 0
  kill -TERM "$sim_pid" 2>/dev/null || true
  wait_for 5 eval '! kill -0 $sim_pid 2>/dev/null' || kill -KILL "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

# The guest's lines that start with $1, without it.
guest_lines() { sed -n "s/^$1//p" "$work/console.log" | tr -d '\r'; }
# Whether the guest's lines after prefix $1 hold a match for grep's other
# arguments. grep reads them all (no -q): under pipefail a grep that quits at
# its first match leaves sed a broken pipe, and a match would count as none.
guest_has() {
  local prefix=$1
  shift
  guest_lines "$prefix" | grep "$@" >/dev/null
}

# The common checks: the exit status, the outcome line, no temporary file
# left, no bad record in the simulator's summary (unless check_records=no:
# a case that cuts the flash code short).
check_run() {
  local status
  status=$(guest_lines 'KAVRO-CASE-STATUS ')
  [ "$status" = "$expect_status" ] || fail "exit status '$status', expected $expect_status"
  guest_has 'OUT: ' -F -- "$expect_line" || fail "no outcome line '$expect_line'"
  if guest_lines 'LEFT: ' | grep -E '^(kavro-upgrade\.|tmp\.00)'; then
    fail "the run left temporary files behind"
  fi
  [ "$check_records" = no ] || grep -q ' bad_records=0 ' "$work/summary" ||
    fail "bad records: $(cat "$work/summary")"
}

# Both images arrived byte for byte.
check_images() {
  cmp -s "$work/loader.srec" "$work/received/loader.srec" || fail "the loader arrived changed"
  cmp -s "$work/flash.srec" "$work/received/flash.srec" || fail "the flash code arrived changed"
}

# The summary's field $1.
summary_field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" "$work/summary"; }
