#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages that building and testing need, skipping those
# already installed. With --armhf also the cross toolchain, the :armhf
# libraries and qemu-arm, adding the armhf architecture to dpkg first; with
# --arm64 the same for AArch64 (its cross toolchain, the :arm64 libraries
# and qemu-aarch64, the arm64 architecture added to dpkg); each of the two
# also checksec and devscripts' hardening-check, which audit the camera's
# image (tests/check-image.sh); with
# --fuzz also clang and its libFuzzer and sanitizer run-times, and jansson, the
# strict JSON parser that the fuzz target holds the device file's check to;
# with --box also qemu-system-arm (which holds qemu-system-aarch64 too), cpio
# and chrpath, which boot the virtual cameras of scripts/camera-in-a-box.sh
# (their ARM packages are fetched, not installed).
set -eu

native='meson ninja-build pkg-config gcc g++ binutils libglib2.0-dev libjson-glib-dev libgtest-dev groff-base bash-completion valgrind time'
audit='checksec devscripts'
armhf="gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf libglib2.0-dev:armhf libjson-glib-dev:armhf libgtest-dev:armhf qemu-user $audit"
arm64="gcc-aarch64-linux-gnu g++-aarch64-linux-gnu libglib2.0-dev:arm64 libjson-glib-dev:arm64 libgtest-dev:arm64 qemu-user $audit"
fuzz='clang libclang-rt-14-dev libjansson-dev'
box='qemu-system-arm cpio chrpath'

wanted=$native
for group in "$@"; do
  case $group in
    --armhf) wanted="$wanted $armhf" ;;
    --arm64) wanted="$wanted $arm64" ;;
    --fuzz) wanted="$wanted $fuzz" ;;
    --box) wanted="$wanted $box" ;;
    *) echo "usage: $0 [--armhf] [--arm64] [--fuzz] [--box]" >&2; exit 2 ;;
  esac
done

is_installed () {
  dpkg-query -W -f '${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

missing=
for package in $wanted; do
  is_installed "$package" || missing="$missing $package"
done
[ -n "$missing" ] || exit 0

if [ "$(id -u)" != 0 ]; then
  echo "Missing Debian packages:$missing" >&2
  echo "Run this as root (for example with sudo) to install them." >&2
  exit 1
fi

# A foreign architecture's packages are unknown to apt until the
# architecture is added and the package lists are fetched again.
for architecture in armhf arm64; do
  case $missing in
    *:$architecture*)
      dpkg --print-foreign-architectures | grep -qx "$architecture" ||
        dpkg --add-architecture "$architecture" ;;
  esac
done
apt-get update
# shellcheck disable=SC2086 # one word per package
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
