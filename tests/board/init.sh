#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# shellcheck shell=dash
# The board's init: mount what the cases need, load the USB serial modules
# or the input modules when asked, run one case of the guest program (the
# gamepad case: its Python script), report, and power off.
# Kernel command line:
#   qel.case=CASE qel.dev=DEVICE [qel.dev2=DEVICE] [qel.usb=1] [qel.input=1] [qel.libdir=DIR] [qel.bindir=DIR]
/bin/busybox --install -s /bin
export PATH=/bin
mount -t devtmpfs dev /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs tmp /tmp
echo "board: init up at $(cut -d' ' -f1 /proc/uptime) s"

kase=
dev=
dev2=
usb=0
input=0
libdir=/opt/qel/lib
bindir=/opt/qel/bin
read -r cmdline </proc/cmdline
for arg in $cmdline; do
  case "$arg" in
    qel.case=*) kase=${arg#*=} ;;
    qel.dev=*) dev=${arg#*=} ;;
    qel.dev2=*) dev2=${arg#*=} ;;
    qel.usb=*) usb=${arg#*=} ;;
    qel.input=*) input=${arg#*=} ;;
    qel.libdir=*) libdir=${arg#*=} ;;
    qel.bindir=*) bindir=${arg#*=} ;;
  esac
done

if [ "$usb" = 1 ]; then
  for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
    insmod "/lib/modules/$m.ko" || echo "board: insmod $m failed"
  done
fi
if [ "$input" = 1 ]; then
  for m in evdev uinput; do
    insmod "/lib/modules/$m.ko" || echo "board: insmod $m failed"
  done
fi
# devtmpfs makes the node once the driver has bound; USB takes a moment.
ready() {
  [ -c "$dev" ] && { [ -z "$dev2" ] || [ -c "$dev2" ]; }
}
i=0
while ! ready && [ $i -lt 200 ]; do
  sleep 0.05
  i=$((i + 1))
done
if ready; then
  echo "board: $dev${dev2:+ $dev2} ready at $(cut -d' ' -f1 /proc/uptime) s"
  if [ "$kase" = gamepad ]; then
    PATH=/bin:/usr/bin HOME=/tmp LD_LIBRARY_PATH=$libdir QEL_BOARD_BINDIR=$bindir \
      /usr/bin/python3 /opt/qel/test/gamepad_guest.py "$dev" >/dev/null
  else
    # shellcheck disable=SC2086 # dev2 is one word or none
    LD_LIBRARY_PATH=$libdir QEL_BOARD_BINDIR=$bindir /opt/qel/test/qel_board_guest "$kase" "$dev" $dev2 >/dev/null
  fi
  echo "board: exit $?"
else
  echo "board: no $dev${dev2:+ or $dev2} after 10 s"
  echo "board: exit 99"
fi
poweroff -f
