#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the tool with -Dlibrary=system against a device SDK of one layout
# that firmware teams get, made here from the simulated library, and runs
# the tool built on that SDK's library: it must list the default device's
# inputs. Cross layouts build for ARMv7-A and run the tool under qemu-arm in
# a sysroot assembled from this machine's armhf packages.
#
#   check-sdk-layout.sh LAYOUT SOURCE WORK LIBKIV [CROSS-FILE]
#
# LAYOUT is one of
#   sysroot     a cross SDK: GLib, GObject and libkiv (headers, .so, .pc) in
#               one sysroot, built with cross/armhf-sdk.ini as a user edits it
#   pkgconfig   a kiv.pc that names another prefix than the one it lies in
#               (not relocatable), given as -Dsdk
#   bare        include/kiv/kiv.h and lib/libkiv.so.1 alone, given as -Dsdk;
#               the tool is then installed as for a camera image and checked
#   mismatch    a bare SDK whose kiv.h declares one pointer parameter with
#               another type than the tool passes: the build must fail
# SOURCE is the project's folder, WORK an empty folder of the build tree to
# work in, LIBKIV the simulated libkiv.so.1, CROSS-FILE the cross file of a
# cross build (none natively).
set -eu
layout=$1 source=$2 work=$3 libkiv=$4 cross=${5-}

fail () {
  echo "FAIL ($layout): $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
multiarch=$(${cross:+arm-linux-gnueabihf-}gcc -print-multiarch)

# The armhf packages whose files make the camera's root: the C library with
# its headers, GLib and GObject with theirs, and what the simulated library
# loads (json-glib, GIO and their dependencies).
sysroot_packages='libc6 libc6-dev linux-libc-dev libgcc-s1 libcrypt1 libcrypt-dev
  libglib2.0-0 libglib2.0-dev libpcre2-8-0 libpcre2-dev libffi8 libffi-dev
  libjson-glib-1.0-0 libmount1 libblkid1 libselinux1 zlib1g'

# Copies the files of the armhf packages into the folder given, as they lie
# on this machine: their folders are made anew, links are kept.
assemble_sysroot () {
  for package in $sysroot_packages; do
    dpkg-query -L "$package:armhf" || fail "the package $package:armhf is not installed"
  done | sort -u | while read -r file; do
    if [ ! -d "$file" ] && { [ -e "$file" ] || [ -L "$file" ]; }; then
      printf '%s\n' "${file#/}"
    fi
  done > "$work/sysroot-files"
  mkdir -p "$1"
  tar -C / -cf - -T "$work/sysroot-files" | tar -C "$1" -xf -
}

# Puts the library into the folder given as libkiv.so.1, with its link
# libkiv.so when the second argument says so.
install_library () {
  mkdir -p "$1"
  cp "$libkiv" "$1/libkiv.so.1"
  [ "$2" = without-link ] || ln -sf libkiv.so.1 "$1/libkiv.so"
}

# A kiv.pc as a vendor's build system writes it, for the prefix given.
write_pc () {
  mkdir -p "$(dirname "$1")"
  cat > "$1" <<EOF
prefix=$2
libdir=\${prefix}/lib/$multiarch
includedir=\${prefix}/include

Name: kiv
Description: Video library of the camera device
Version: 1.0.0
Requires: gobject-2.0
Libs: -L\${libdir} -lkiv
Cflags: -I\${includedir}/kiv
EOF
}

setup_and_build () {
  if ! meson setup "$work/build" "$source" -Dlibrary=system -Dtests=false --prefix=/usr \
      "$@" > "$work/setup.log" 2>&1; then
    cat "$work/setup.log" >&2
    fail "meson setup failed"
  fi
  grep '^Message: Interface: ' "$work/setup.log"
  meson compile -C "$work/build" > "$work/build.log" 2>&1
}

build () {
  setup_and_build "$@" || { cat "$work/build.log" >&2; fail "the build failed"; }
}

# Lists the inputs of the default device with the tool built, its library
# taken from the folder given.
check_list () {
  device=$work/device.json
  cp "$source/sim/devices/default.json" "$device"
  tool=$work/build/util/kiv-input-ctrl
  if [ -n "$cross" ]; then
    [ -d "$work/sysroot" ] || assemble_sysroot "$work/sysroot"
    output=$(KIV_SIM_DEVICE=$device qemu-arm -L "$work/sysroot" -E LD_LIBRARY_PATH="$1" \
      "$tool" --list 2>&1) || fail "the tool failed: $output"
  else
    output=$(KIV_SIM_DEVICE=$device LD_LIBRARY_PATH=$1 "$tool" --list 2>&1) ||
      fail "the tool failed: $output"
  fi
  expected=$(printf '\033[1m%s\033[0m\n%s\n%s\n%s' \
    '   Input    Running   Resolution Max fps  Rotation      Crop' \
    '       0    yes        1920x1080   30.00         0       yes' \
    '       1    no               0x0    0.00       180        no' \
    '       2    yes        3840x2160   25.00        90        no')
  [ "$output" = "$expected" ] || fail "the input list differs:
$output"
  echo "$output"
}

# The install for a camera image: the stripped tool without a run path in
# usr/bin, needing no more than it may, and nothing of the simulator.
check_image_install () {
  rootfs=$work/rootfs
  meson install -C "$work/build" --destdir "$rootfs" --strip --tags runtime > "$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "meson install failed"; }
  installed=$rootfs/usr/bin/kiv-input-ctrl
  [ -f "$installed" ] || fail "no usr/bin/kiv-input-ctrl in the image"
  sections=$(readelf -S -W "$installed")
  if printf '%s\n' "$sections" | grep -qE ' \.(symtab|debug_[a-z]+) '; then
    fail "the installed tool is not stripped"
  fi
  if readelf -d "$installed" | grep -qE '\((RPATH|RUNPATH)\)'; then
    fail "the installed tool has a run path: $(readelf -d "$installed" | grep PATH)"
  fi
  "$source/tests/check-needed.sh" "$installed" || fail "the installed tool needs too much"
  simulator=$(cd "$rootfs" && find . \( -name 'libkiv*' -o -name 'kiv-sim*' -o -name '*.json' \
    -o -name '*.pc' -o -name 'kiv.h' \) -print)
  [ -z "$simulator" ] || fail "the image holds files of the simulator: $simulator"
  (cd "$rootfs" && find . ! -type d | sort)
}

case $layout in
  sysroot)
    sysroot=$work/sysroot
    assemble_sysroot "$sysroot"
    install_library "$sysroot/usr/lib/$multiarch" with-link
    mkdir -p "$sysroot/usr/include/kiv"
    cp "$source/util/kiv.h" "$sysroot/usr/include/kiv/"
    write_pc "$sysroot/usr/lib/$multiarch/pkgconfig/kiv.pc" /usr
    # What a user does with the template: set the sysroot and the prefix.
    sed -e "s|^sysroot = .*|sysroot = '$sysroot'|" \
      -e "s|^toolchain = .*|toolchain = 'arm-linux-gnueabihf'|" \
      "$source/cross/armhf-sdk.ini" > "$work/camera.ini"
    build --cross-file "$work/camera.ini"
    check_list "/usr/lib/$multiarch"
    ;;
  pkgconfig)
    # Staged as built for /opt/sdk: kiv.pc still says prefix=/opt/sdk.
    sdk=$work/stage/opt/sdk
    install_library "$sdk/lib/$multiarch" with-link
    mkdir -p "$sdk/include/kiv"
    cp "$source/util/kiv.h" "$sdk/include/kiv/"
    write_pc "$sdk/lib/$multiarch/pkgconfig/kiv.pc" /opt/sdk
    build ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    check_list "$sdk/lib/$multiarch"
    ;;
  bare | mismatch)
    sdk=$work/sdk
    install_library "$sdk/lib" without-link
    mkdir -p "$sdk/include/kiv"
    cp "$source/util/kiv.h" "$sdk/include/kiv/"
    if [ "$layout" = mismatch ]; then
      sed -i 's/kiv_input_get_crop (KivInput \*input, guint32 \*x,/kiv_input_get_crop (KivInput *input, gint32 *x,/' \
        "$sdk/include/kiv/kiv.h"
      grep -q 'gint32 \*x,' "$sdk/include/kiv/kiv.h" || fail "the header was not changed"
      if setup_and_build ${cross:+--cross-file "$cross"} -Dsdk="$sdk"; then
        fail "the tool built against a header that differs from its use"
      fi
      grep -q 'kiv_input_get_crop' "$work/build.log" ||
        { cat "$work/build.log" >&2; fail "the build failed for another reason"; }
      grep -m 1 'error:' "$work/build.log"
      exit 0
    fi
    build ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    check_list "$sdk/lib"
    check_image_install
    ;;
  *)
    fail "unknown layout"
    ;;
esac
