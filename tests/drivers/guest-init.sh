# The guest's /init after the case's guest_case function: mounts the system,
# loads the modules, runs the case in /work and prints what the host reads.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for module in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  [ -f /modules/$module.ko ] && insmod /modules/$module.ko
done
# What udev does on a full system: the group of the serial devices and the
# USB adapter's stable name under /dev/serial/by-id.
for tty in /sys/class/tty/ttyS* /sys/class/tty/ttyUSB*; do
  [ -e "$tty/device" ] && chgrp 20 /dev/${tty##*/} && chmod 0660 /dev/${tty##*/}
done
if [ -f /modules/ftdi_sio.ko ]; then
  tries=0
  while [ ! -e /sys/class/tty/ttyUSB0 ] && [ $tries -lt 300 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  usb=$(readlink -f /sys/class/tty/ttyUSB0/device/../..)
  name=$(cat $usb/manufacturer)_$(cat $usb/product)_$(cat $usb/serial)
  mkdir -p /dev/serial/by-id
  ln -s ../../ttyUSB0 "/dev/serial/by-id/usb-$(echo "$name" | tr ' ' _)-if00-port0"
fi
cd /work
echo KAVRO-CASE-START
guest_case >/tmp/out 2>/tmp/err
status=$?
sed 's/^/OUT: /' /tmp/out
sed 's/^/ERR: /' /tmp/err
ls -A /work | sed 's/^/LEFT: /'
echo "KAVRO-CASE-STATUS $status"
poweroff -f
