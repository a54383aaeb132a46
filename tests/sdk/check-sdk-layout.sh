#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Builds the tool with -Dlibrary=system against a device SDK of one layout
# that firmware teams get, made here from the simulated library, and runs
# the tool built on that SDK's library: it must list the default device's
# inputs. Cross layouts build for the machine of the cross file (ARMv7-A
# with cross/armhf.ini, AArch64 with cross/aarch64.ini) and run the tool
# under qemu-user in a sysroot assembled from this machine's packages of
# that architecture.
#
#   check-sdk-layout.sh LAYOUT SOURCE WORK LIBKIV [CROSS-FILE]
#
# LAYOUT is one of
#   sysroot     a cross SDK: GLib, GObject and libkiv (headers, .so, .pc) in
#               one sysroot, built with the machine's template
#               (cross/armhf-sdk.ini, cross/aarch64-sdk.ini) as a user edits it
#               for a Cortex-A7 with NEON or a Cortex-A53, and its compilers by
#               full path; the tool is then installed as for a camera image
#               and checked
#   yocto       the same sysroot as an SDK of the Yocto kind hands it over: an
#               environment script whose CC carries the machine's flags and
#               the build system's own hardening, and a cross file generated
#               from it; the build has warnings as errors
#   pkgconfig   a kiv.pc that names another prefix than the one it lies in
#               (not relocatable), given as -Dsdk
#   bare        include/kiv/kiv.h, including a sibling as <kiv/...>, and
#               lib/libkiv.so.1 alone, given as -Dsdk, with the machine's
#               flags from cross/machine-flags.ini in a cross build;
#               the tool is then installed as for a camera image and checked
#   mismatch    a bare SDK whose kiv.h declares one pointer parameter with
#               another type than the tool passes: the build must fail
#   no-header   libkiv.so on the linker's path and no kiv.h anywhere: setup
#               must fail and say where it looked and how to point at the
#               SDK, and -Dbundled_header=true builds with this project's
#   closed      SDK folders whose kiv.pc points outside them (a decoy), is
#               written with ${pcfiledir}, or is not UTF-8, whose library is a
#               link that leads out, an SDK path with a line break, and a
#               kiv.pc of another prefix on pkg-config's path
#   vendor      a vendor's tarball: libkiv.so.1 alone, a .pc file of a
#               versioned name that requires GObject, kiv/kiv.h in a versioned
#               folder (a relative -Dsdk is refused); the image is checked
#   versioned   libkiv.so.1 alone on pkg-config's path and on the linker's
#   refusals    mistakes that setup must refuse with the project's own
#               message: two .pc files of libkiv, a library without the
#               SONAME libkiv.so.1 or for another machine, a kiv.h that does
#               not compile, a library without libkiv's symbols, -Dsdk or
#               -Dbundled_header without -Dlibrary=system, no SDK anywhere,
#               and an SDK without kiv.h
# SOURCE is the project's folder, WORK an empty folder of the build tree to
# work in, LIBKIV the simulated libkiv.so.1, CROSS-FILE the cross file of a
# cross build, cross/armhf.ini or cross/aarch64.ini (none natively).
set -eu
layout=$1 source=$2 work=$3 libkiv=$4 cross=${5-}

fail () {
  echo "FAIL ($layout): $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
# The cross build's machine: the GNU triplet of its toolchain, Debian's
# architecture, its qemu-user, the name that setup gives it, its SDK
# template, a camera's CPU (meson's CPU family and name, the flags that an
# SDK's environment gives for it) and the name of a Yocto SDK's environment
# script for that CPU.
case ${cross##*/} in
  '') ;;
  armhf.ini)
    triplet=arm-linux-gnueabihf architecture=armhf qemu=qemu-arm
    cross_machine='32-bit ARM' template=armhf-sdk.ini cpu_family=arm cpu=cortex-a7
    machine_flags='-mthumb -mcpu=cortex-a7 -mfpu=neon-vfpv4 -mfloat-abi=hard'
    environment_script=environment-setup-cortexa7t2hf-neon-vfpv4-linux-gnueabi ;;
  aarch64.ini)
    triplet=aarch64-linux-gnu architecture=arm64 qemu=qemu-aarch64
    cross_machine='64-bit AArch64' template=aarch64-sdk.ini cpu_family=aarch64 cpu=cortex-a53
    machine_flags='-mcpu=cortex-a53+crc'
    environment_script=environment-setup-cortexa53-linux ;;
  *)
    fail "no machine known for the cross file $cross" ;;
esac
# The compiler of the build's machine, and one of another machine, which
# makes a library that the build must refuse, with the names that setup
# gives the two machines.
if [ -n "$cross" ]; then
  target_cc=$triplet-gcc target_machine=$cross_machine
  foreign_cc=gcc foreign_machine='64-bit x86-64'
else
  target_cc=gcc target_machine='64-bit x86-64'
  foreign_cc=arm-linux-gnueabihf-gcc foreign_machine='32-bit ARM'
fi
multiarch=$($target_cc -print-multiarch)

# The CPU's flags as a meson array, for the cross files made from the
# project's templates.
machine_array=
separator=
# shellcheck disable=SC2086 # one word per flag
for flag in ${machine_flags-}; do
  machine_array="$machine_array$separator'$flag'"
  separator=', '
done
machine_array="[$machine_array]"

# The packages of the machine's architecture whose files make the camera's
# root: the C library with its headers, and GLib and GObject with theirs,
# all that the simulated library loads.
sysroot_packages='libc6 libc6-dev linux-libc-dev libgcc-s1 libcrypt1 libcrypt-dev
  libglib2.0-0 libglib2.0-dev libpcre2-8-0 libpcre2-dev libffi8 libffi-dev'

# Copies the files of those packages into the folder given, as they lie on
# this machine: their folders are made anew, links are kept.
assemble_sysroot () {
  for package in $sysroot_packages; do
    dpkg-query -L "$package:$architecture" ||
      fail "the package $package:$architecture is not installed"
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

# This project's kiv.h as kiv/kiv.h in the folder given, including a
# sibling header as vendors' headers do: both folders must be on the
# include path.
write_kiv_folder () {
  mkdir -p "$1/kiv"
  printf '#define KIV_VERSION_MAJOR 4\n' > "$1/kiv/kiv-version.h"
  { echo '#include <kiv/kiv-version.h>'; cat "$source/include/kiv.h"; } > "$1/kiv/kiv.h"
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
  rm -rf "$work/build"
  if ! meson setup "$work/build" "$source" -Dlibrary=system -Dtests=false --prefix=/usr \
      "$@" > "$work/setup.log" 2>&1; then
    cat "$work/setup.log" >&2
    fail "meson setup failed"
  fi
  grep '^Message: Interface: ' "$work/setup.log"
  meson compile -C "$work/build" ${KIV_JOBS:+-j "$KIV_JOBS"} > "$work/build.log" 2>&1
}

build () {
  setup_and_build "$@" || { cat "$work/build.log" >&2; fail "the build failed"; }
}

# Sets up with the arguments given, which must succeed, and prints the
# interface that setup names.
set_up () {
  rm -rf "$work/build"
  meson setup "$work/build" "$source" -Dlibrary=system -Dtests=false --prefix=/usr "$@" \
    > "$work/setup.log" 2>&1 || { cat "$work/setup.log" >&2; fail "meson setup failed"; }
  grep '^Message: Interface: ' "$work/setup.log"
}

# Sets up with the arguments given, which must fail with one error line and
# no traceback; the line is kept in $refusal and printed. The build is
# against the SDK unless $library says otherwise.
refused () {
  rm -rf "$work/refused"
  if meson setup "$work/refused" "$source" -Dlibrary="${library:-system}" -Dtests=false \
      --prefix=/usr "$@" > "$work/refused.log" 2>&1; then
    fail "meson setup did not refuse $*"
  fi
  ! grep -q Traceback "$work/refused.log" || { cat "$work/refused.log" >&2; fail "a traceback"; }
  # Meson ends its error with an empty line: a message's own line break
  # would show as text there.
  [ "$(grep -c 'ERROR: ' "$work/refused.log")" = 1 ] &&
    [ -z "$(sed -n '/ERROR: /{n;p;}' "$work/refused.log")" ] ||
    { cat "$work/refused.log" >&2; fail "not one error line"; }
  refusal=$(grep 'ERROR: ' "$work/refused.log")
  printf '%s\n' "$refusal"
}

# The refusal holds each text given.
says () {
  for text in "$@"; do
    case $refusal in
      *"$text"*) ;;
      *) fail "the error does not say \"$text\"" ;;
    esac
  done
}

# A small shared library for the machine of the compiler given, with the
# SONAME given ('' for none) and libkiv's symbols, or none of them when the
# last argument says so.
small_library () {
  symbols='unsigned kiv_error_quark (void) { return 1; }'
  printf '%s\n' "${4:-$symbols}" > "$work/small.c"
  $1 -shared -fPIC ${3:+-Wl,-soname,$3} -o "$2" "$work/small.c" || fail "no small library"
}

# The SDK's header, a decoy, must not be read: it stops the build.
write_decoy () {
  mkdir -p "$1/include" "$1/lib"
  echo '#error the decoy kiv.h outside the SDK was used' > "$1/include/kiv.h"
  echo 'not a library' > "$1/lib/libkiv.so"
  cp "$1/lib/libkiv.so" "$1/lib/libkiv.so.1"
}

# Lists the inputs of the default device with the tool built, its library
# taken from the folder given.
check_list () {
  device=$work/device.json
  cp "$source/sim/devices/default.json" "$device"
  tool=$work/build/util/kiv-input-ctrl/kiv-input-ctrl
  if [ -n "$cross" ]; then
    [ -d "$work/sysroot" ] || assemble_sysroot "$work/sysroot"
    output=$(KIV_SIM_DEVICE=$device "$qemu" -L "$work/sysroot" -E LD_LIBRARY_PATH="$1" \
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

# The tool was built for the camera's CPU. On ARMv7-A its attributes are
# those of a Cortex-A7 with NEON and VFPv4 (the toolchain's default is
# VFPv3-D16 without NEON and the virtualization and division extensions).
# AArch64 programs carry no such attributes: there the tool is a 64-bit
# AArch64 program whose compiler, as its debug information records, was
# given the CPU's flags.
check_machine () {
  if [ "$architecture" = arm64 ]; then
    header=$(readelf -h "$1")
    for field in 'Class: *ELF64' 'Machine: *AArch64'; do
      printf '%s\n' "$header" | grep -q "^ *$field\$" ||
        fail "the tool is not an AArch64 program ($field):
$header"
    done
    readelf --debug-dump=info "$1" | grep -q "DW_AT_producer.*GNU C++.* $machine_flags" ||
      fail "the tool was not compiled with $machine_flags"
    printf '%s\n' "$header" | grep -E '^ *(Class|Machine):'
    echo "compiled with $machine_flags"
    return
  fi
  attributes=$(readelf -A "$1")
  for tag in 'Tag_CPU_arch: v7' 'Tag_FP_arch: VFPv4' \
      'Tag_Advanced_SIMD_arch: NEONv1 with Fused-MAC' 'Tag_THUMB_ISA_use: Thumb-2' \
      'Tag_DIV_use: Allowed in v7-A with integer division extension' \
      'Tag_Virtualization_use: TrustZone and Virtualization Extensions'; do
    printf '%s\n' "$attributes" | grep -qxF "  $tag" ||
      fail "the tool was not built for the machine asked for ($tag):
$attributes"
  done
  printf '%s\n' "$attributes" | grep -E 'Tag_(CPU_arch|FP_arch|Advanced_SIMD_arch):'
}

check_image_install () {
  rootfs=$work/rootfs
  meson install -C "$work/build" --destdir "$rootfs" --strip --tags runtime,debug \
      > "$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "meson install failed"; }
  for program in kiv-input-ctrl kiv-record; do
    [ -f "$rootfs/usr/bin/$program" ] || fail "no usr/bin/$program in the image"
  done
  simulator=$(cd "$rootfs" && find . \( -name 'libkiv*' -o -name 'kiv-sim*' -o -name '*.json' \
    -o -name '*.pc' -o -name 'kiv.h' \) -print)
  [ -z "$simulator" ] || fail "the image holds files of the simulator: $simulator"
  (cd "$rootfs" && find . ! -type d | sort)
  # The build's own check of its image, with the audit of checksec and
  # hardening-check on the camera's machines.
  KIV_AUDIT=${cross:+required} meson test -C "$work/build" image > "$work/image.log" 2>&1 ||
    { cat "$work/build/meson-logs/testlog.txt" >&2; fail "the image's check failed"; }
  sed -n '/^-* stdout -*$/,/^====/p' "$work/build/meson-logs/testlog.txt" | sed '1d;$d'
}

# A sysroot SDK, the library, its header and its kiv.pc in place.
make_sysroot_sdk () {
  sysroot=$work/sysroot
  assemble_sysroot "$sysroot"
  install_library "$sysroot/usr/lib/$multiarch" with-link
  mkdir -p "$sysroot/usr/include/kiv"
  cp "$source/include/kiv.h" "$sysroot/usr/include/kiv/"
  write_pc "$sysroot/usr/lib/$multiarch/pkgconfig/kiv.pc" /usr
}

# A Yocto-style SDK: its environment script, which generates a cross file
# from the environment when it is sourced, and its meson, which passes that
# file and keeps the environment's compilers from the build machine's.
make_yocto_sdk () {
  sdk_bin=$work/sdk-bin
  mkdir -p "$sdk_bin"
  # The build system's own hardening, with a _FORTIFY_SOURCE level other
  # than the project's: a second definition would fail the build.
  own_hardening='-fstack-protector-strong -O2 -D_FORTIFY_SOURCE=3 -Wformat -Wformat-security -Werror=format-security'
  cat > "$work/$environment_script" <<EOF
export SDKTARGETSYSROOT='$sysroot'
export PATH='$sdk_bin':\$PATH
export CC="$triplet-gcc $machine_flags $own_hardening --sysroot=\$SDKTARGETSYSROOT"
export CXX="$triplet-g++ $machine_flags $own_hardening --sysroot=\$SDKTARGETSYSROOT"
export AR=$triplet-ar
export STRIP=$triplet-strip
export TARGET_CPU_FAMILY=$cpu_family TARGET_CPU=$cpu
export CFLAGS=' -O2 -pipe -g -feliminate-unused-debug-types'
export CXXFLAGS=' -O2 -pipe -g -feliminate-unused-debug-types'
export LDFLAGS='-Wl,-O1 -Wl,--hash-style=gnu -Wl,--as-needed -Wl,-z,relro,-z,now'
export PKG_CONFIG_SYSROOT_DIR=\$SDKTARGETSYSROOT
export PKG_CONFIG_LIBDIR=\$SDKTARGETSYSROOT/usr/lib/$multiarch/pkgconfig:\$SDKTARGETSYSROOT/usr/share/pkgconfig
. '$work/generate-cross-file.sh' > '$work/sdk.cross'
EOF
  cat > "$work/generate-cross-file.sh" <<'EOF'
# Each word of the text as an element of a meson array.
array () {
  printf '['
  for word in $1; do printf "'%s', " "$word"; done
  printf ']'
}
cat <<END
[binaries]
c = $(array "$CC")
cpp = $(array "$CXX")
ar = $(array "$AR")
strip = $(array "$STRIP")
pkgconfig = 'pkg-config'

[built-in options]
c_args = $(array "$CFLAGS")
c_link_args = $(array "$LDFLAGS")
cpp_args = $(array "$CXXFLAGS")
cpp_link_args = $(array "$LDFLAGS")

[properties]
needs_exe_wrapper = true
sys_root = '$SDKTARGETSYSROOT'

[host_machine]
system = 'linux'
cpu_family = '$TARGET_CPU_FAMILY'
cpu = '$TARGET_CPU'
endian = 'little'
END
EOF
  cat > "$sdk_bin/meson" <<EOF
#!/bin/sh
unset CC CXX AR STRIP CFLAGS CXXFLAGS LDFLAGS
if [ "\$1" = setup ]; then
  shift
  exec '$(command -v meson)' setup --cross-file '$work/sdk.cross' "\$@"
fi
exec '$(command -v meson)' "\$@"
EOF
  chmod +x "$sdk_bin/meson"
}

case $layout in
  sysroot)
    make_sysroot_sdk
    # The compilers by full path, from a folder that is not on PATH, under
    # names that no folder on PATH has.
    toolchain=$work/toolchain
    mkdir -p "$toolchain"
    for program in gcc g++ ar strip; do
      ln -sf "$(command -v "$triplet-$program")" "$toolchain/camera-linux-$program"
    done
    # What a user does with the template: set the sysroot, the toolchain's
    # prefix, the multiarch name and the machine's flags.
    sed -e "s|^sysroot = .*|sysroot = '$sysroot'|" \
      -e "s|^toolchain_prefix = .*|toolchain_prefix = '$toolchain/camera-linux-'|" \
      -e "s|^multiarch = .*|multiarch = '$multiarch'|" \
      -e "s|^machine_flags = .*|machine_flags = $machine_array|" \
      -e "s|^link_flags = .*|link_flags = ['-Wl,-O1']|" \
      "$source/cross/$template" > "$work/camera.ini"
    grep -q "camera-linux-" "$work/camera.ini" || fail "the template has no toolchain_prefix"
    build --cross-file "$work/camera.ini" -Dwerror=true -Dtests=true
    check_machine "$work/build/util/kiv-input-ctrl/kiv-input-ctrl"
    check_list "/usr/lib/$multiarch"
    check_image_install
    # The whole sysroot given as -Dsdk to a build for this PC points at
    # the template.
    refused -Dsdk="$sysroot"
    says "$sysroot is a whole sysroot" "cross/$template"
    ;;
  yocto)
    make_sysroot_sdk
    make_yocto_sdk
    # As such an SDK's documentation says: source the script, run meson.
    (
      . "$work/$environment_script"
      build -Dwerror=true -Dtests=true
    ) || exit 1
    grep -q -- "'-mcpu=$cpu" "$work/sdk.cross" || fail "no cross file was generated"
    check_machine "$work/build/util/kiv-input-ctrl/kiv-input-ctrl"
    check_list "/usr/lib/$multiarch"
    check_image_install
    ;;
  no-header)
    install_library "$work/sdk/lib" with-link
    set -- -Dc_link_args=-L"$work/sdk/lib" -Dcpp_link_args=-L"$work/sdk/lib" \
      ${cross:+--cross-file "$cross"}
    refused "$@"
    for text in 'No kiv.h of the device SDK' "the compiler's include path" -Dsdk=FOLDER \
        -Dpkg_config_path=FOLDER -Dcpp_args=-IFOLDER -Dbundled_header=true; do
      says "$text"
    done
    interface=$(build "$@" -Dbundled_header=true)
    echo "$interface"
    [ "$interface" = "Message: Interface: $source/include/kiv.h of this project (-Dbundled_header=true)" ] ||
      fail "the build did not name this project's header"
    check_list "$work/sdk/lib"
    ;;
  closed)
    # (The ${...} in the kiv.pc files below are pkg-config's, not the shell's.)
    # A kiv.pc whose absolute libdir and includedir lie outside the SDK, at
    # a decoy: the SDK's own folders are used.
    sdk=$work/sdk decoy=$work/decoy
    write_decoy "$decoy"
    install_library "$sdk/lib" with-link
    mkdir -p "$sdk/include" "$sdk/lib/pkgconfig"
    cp "$source/include/kiv.h" "$sdk/include/"
    printf 'prefix=/usr\nlibdir=%s/lib\nincludedir=%s/include\n\nName: kiv\nDescription: d\nVersion: 1\nLibs: -L${libdir} -lkiv\n' \
      "$decoy" "$decoy" > "$sdk/lib/pkgconfig/kiv.pc"
    interface=$(build ${cross:+--cross-file "$cross"} -Dsdk="$sdk")
    echo "$interface"
    [ "$interface" = "Message: Interface: $sdk/include/kiv.h" ] || fail "not the SDK's header"
    # (Its folders taken inside the SDK, which hold nothing, do no harm.)
    ! sed "s|$sdk/||g" "$work/build/build.ninja" | grep -q "$decoy" || fail "the build uses the decoy"
    check_list "$sdk/lib"

    # ${pcfiledir}, and an absolute includedir taken inside the SDK as in a
    # sysroot.
    sdk=$work/sdk-pcfiledir
    install_library "$sdk/vendor/lib" with-link
    mkdir -p "$sdk/usr/include/vendor" "$sdk/lib/pkgconfig"
    cp "$source/include/kiv.h" "$sdk/usr/include/vendor/"
    printf '%s\n' 'prefix=/opt/vendor' 'libdir=${pcfiledir}/../../vendor/lib' \
      'includedir=/usr/include/vendor' 'Name: kiv' 'Description: d' 'Version: 1' \
      'Libs: -L${libdir} -lkiv' 'Cflags: -I${includedir}' > "$sdk/lib/pkgconfig/kiv.pc"
    interface=$(build ${cross:+--cross-file "$cross"} -Dsdk="$sdk")
    echo "$interface"
    [ "$interface" = "Message: Interface: $sdk/usr/include/vendor/kiv.h" ] ||
      fail "not the header that kiv.pc names"
    grep -q "$sdk/vendor/lib/libkiv.so" "$work/build/build.ninja" ||
      fail "not the library that kiv.pc names"
    check_list "$sdk/vendor/lib"

    # A sibling folder whose name begins with the SDK's, a link that leads
    # back into the SDK, is outside it.
    ln -s "$sdk" "$sdk-sibling"
    sed 's|^Cflags: .*|Cflags: -I${pcfiledir}/../../../sdk-pcfiledir-sibling/usr/include/vendor|' \
      "$sdk/lib/pkgconfig/kiv.pc" > "$work/sibling.pc"
    cp "$sdk/lib/pkgconfig/kiv.pc" "$work/kiv.pc" && cp "$work/sibling.pc" "$sdk/lib/pkgconfig/kiv.pc"
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "names -I$sdk-sibling/usr/include/vendor, which leaves the SDK's folder $sdk"
    cp "$work/kiv.pc" "$sdk/lib/pkgconfig/kiv.pc"

    # A library that is a link out of the SDK is refused, and says so.
    mv "$sdk/vendor/lib/libkiv.so.1" "$work/outside-libkiv.so.1"
    ln -sf "$work/outside-libkiv.so.1" "$sdk/vendor/lib/libkiv.so.1"
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "$sdk/vendor/lib/libkiv.so is a symbolic link that leads out of the SDK's folder"

    # A kiv.pc that pkg-config cannot read (it has no Version) is named
    # when the library is not found.
    printf '%s\n' 'Name: kiv' 'Description: d' 'Libs: -L${pcfiledir}/../../vendor/lib -lkiv' \
      > "$sdk/lib/pkgconfig/kiv.pc"
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "pkg-config does not read the SDK's $sdk/lib/pkgconfig/kiv.pc"

    # A libdir that leaves the SDK through ".." is refused.
    printf '%s\n' 'prefix=/usr' 'libdir=${prefix}/../../lib' 'Name: kiv' 'Description: d' \
      'Version: 1' 'Libs: -L${libdir} -lkiv' > "$sdk/lib/pkgconfig/kiv.pc"
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says 'leaves the SDK'

    # A kiv.pc that is not UTF-8 and names a folder that is not, and an
    # SDK path with a line break.
    printf 'prefix=/usr\nlibdir=/v\351ndor\nName: k\351v\nDescription: d\nVersion: 1\nLibs: -L${libdir} -lkiv\n' \
      > "$sdk/lib/pkgconfig/kiv.pc"
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "No libkiv.so or libkiv.so.1 in the SDK $sdk"
    broken="$work/line
break"
    install_library "$broken/lib" with-link
    refused ${cross:+--cross-file "$cross"} -Dsdk="$broken"
    says 'line break'

    # A kiv.pc of another prefix on pkg-config's path fails at setup.
    stale=$work/stale
    install_library "$stale/lib/$multiarch" with-link
    write_pc "$stale/lib/$multiarch/pkgconfig/kiv.pc" /opt/nowhere
    refused ${cross:+--cross-file "$cross"} -Dpkg_config_path="$stale/lib/$multiarch/pkgconfig"
    says "names -I/opt/nowhere/include/kiv, which leaves the SDK's folder $stale" \
      'is the .pc file relocatable?' -Dsdk=FOLDER
    ;;
  pkgconfig)
    # Staged as built for /opt/sdk: kiv.pc still says prefix=/opt/sdk.
    # Its header lies only where kiv.pc names it, below the prefix that
    # its lib/MULTIARCH/pkgconfig folder gives.
    sdk=$work/stage/opt/sdk
    install_library "$sdk/lib/$multiarch" with-link
    mkdir -p "$sdk/include/kiv-1.0"
    cp "$source/include/kiv.h" "$sdk/include/kiv-1.0/"
    write_pc "$sdk/lib/$multiarch/pkgconfig/kiv.pc" /opt/sdk
    sed -i 's|^Cflags: .*|Cflags: -I${includedir}/kiv-1.0|' "$sdk/lib/$multiarch/pkgconfig/kiv.pc"
    interface=$(build ${cross:+--cross-file "$cross"} -Dsdk="$sdk")
    [ "$interface" = "Message: Interface: $sdk/include/kiv-1.0/kiv.h" ] ||
      fail "not the header that kiv.pc names: $interface"
    check_list "$sdk/lib/$multiarch"
    ;;
  bare | mismatch)
    sdk=$work/sdk
    install_library "$sdk/lib" without-link
    write_kiv_folder "$sdk/include"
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
      # The recorder is C: a kiv_input_new that takes a string must fail
      # its build as well.
      write_kiv_folder "$sdk/include"
      sed -i 's/^KivInput \*kiv_input_new (guint number,/KivInput *kiv_input_new (const char *name,/' \
        "$sdk/include/kiv/kiv.h"
      grep -q 'kiv_input_new (const char \*name,' "$sdk/include/kiv/kiv.h" ||
        fail "the header was not changed"
      if meson compile -C "$work/build" ${KIV_JOBS:+-j "$KIV_JOBS"} kiv-record > "$work/build.log" 2>&1; then
        fail "the recorder built against a header that differs from its calls"
      fi
      grep -q 'kiv_input_new' "$work/build.log" ||
        { cat "$work/build.log" >&2; fail "the recorder failed for another reason"; }
      grep -m 1 'error:' "$work/build.log"
      exit 0
    fi
    # A cross build takes the machine's flags from a second cross file,
    # made from cross/machine-flags.ini as a user edits it; the shell's
    # CFLAGS then stay out of the camera's objects.
    if [ -n "$cross" ]; then
      sed -e "s|^machine_flags = .*|machine_flags = $machine_array|" \
        "$source/cross/machine-flags.ini" > "$work/camera-flags.ini"
      CFLAGS=-DSTRAY_SHELL_FLAG build --cross-file "$cross" --cross-file "$work/camera-flags.ini" \
        -Dsdk="$sdk" -Dtests=true
      ! grep -q STRAY_SHELL_FLAG "$work/build/build.ninja" || fail "the shell's CFLAGS reach the camera"
      check_machine "$work/build/util/kiv-input-ctrl/kiv-input-ctrl"
    else
      build -Dsdk="$sdk" -Dtests=true
    fi
    check_list "$sdk/lib"
    check_image_install
    ;;
  vendor)
    # The shape of a vendor's tarball, set up from the folder above it.
    sdk=$work/vendor/kiv-sdk-4.2
    install_library "$sdk/lib" without-link
    write_kiv_folder "$sdk/include/kiv-4.2"
    mkdir -p "$sdk/lib/pkgconfig"
    printf '%s\n' 'prefix=/usr/local' 'libdir=${prefix}/lib' 'includedir=${prefix}/include' \
      'Name: libkiv' 'Description: Video library' 'Version: 4.2.0' \
      'Requires: gobject-2.0 >= 2.44' 'Libs: -L${libdir} -lkiv' \
      'Cflags: -I${includedir}/kiv-4.2' > "$sdk/lib/pkgconfig/libkiv-4.2.pc"
    # A relative -Dsdk is refused, naming the absolute path to give: a
    # regeneration of the build would take it from another folder.
    (cd "$work/vendor" && refused ${cross:+--cross-file "$cross"} -Dsdk=kiv-sdk-4.2 &&
      says "give it as an absolute path, -Dsdk=$sdk") || exit 1
    build ${cross:+--cross-file "$cross"} -Dsdk="$sdk" -Dtests=true
    check_list "$sdk/lib"
    check_image_install
    ;;
  versioned)
    # A relocatable kiv.pc on pkg-config's path, then no .pc file and the
    # linker's and compiler's paths given.
    sdk=$work/sdk
    install_library "$sdk/lib" without-link
    mkdir -p "$sdk/include" "$sdk/lib/pkgconfig"
    cp "$source/include/kiv.h" "$sdk/include/"
    printf '%s\n' 'prefix=${pcfiledir}/../..' 'libdir=${prefix}/lib' 'Name: kiv' 'Description: d' \
      'Version: 1' 'Requires: gobject-2.0' 'Libs: -L${libdir} -lkiv' 'Cflags: -I${prefix}/include' \
      > "$sdk/lib/pkgconfig/kiv.pc"
    build ${cross:+--cross-file "$cross"} -Dpkg_config_path="$sdk/lib/pkgconfig"
    check_list "$sdk/lib"
    rm "$sdk/lib/pkgconfig/kiv.pc"
    build ${cross:+--cross-file "$cross"} -Dc_link_args=-L"$sdk/lib" -Dcpp_link_args=-L"$sdk/lib" \
      -Dc_args=-I"$sdk/include" -Dcpp_args=-I"$sdk/include"
    check_list "$sdk/lib"
    ;;
  input)
    # What an SDK's .pc file says is outside input, on the roads that read
    # one. (The ${...} in the .pc files are pkg-config's.)
    sdk=$work/sdk pc=$work/sdk/lib/pkgconfig/kiv.pc
    install_library "$sdk/lib" with-link
    mkdir -p "$sdk/include" "$sdk/lib/pkgconfig"
    cp "$source/include/kiv.h" "$sdk/include/"
    write_input_pc () {
      printf '%s\n' 'prefix=${pcfiledir}/../..' 'libdir=${prefix}/lib' \
        'includedir=${prefix}/include' 'Name: kiv' 'Description: d' 'Version: 1' "$@" > "$pc"
    }
    # A required name that is a path: refused, and nothing is written
    # where it leads.
    escape=$(printf '../%.0s' 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16)$work/escaped
    write_input_pc "Requires: gobject-2.0, $escape" 'Libs: -L${libdir} -lkiv'
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "The SDK's $pc requires \"$escape\", which is no package name"
    [ ! -e "$work/escaped.pc" ] || fail "a stand-in was written outside the build folder"
    # Flags of the linker, of the compiler's programs and of its input, all
    # named in one refusal, on the -Dsdk road and on pkg-config's path.
    write_input_pc \
      'Cflags: -I${includedir} -include ${includedir}/kiv.h --sysroot=/ -fplugin=/plugin.so' \
      'Libs: -L${libdir} -lkiv -Wl,-rpath,/some/path -Wl,--dynamic-linker=/some/ld.so -B/bin -specs=/gcc.specs @/args'
    for road in -Dsdk="$sdk" -Dpkg_config_path="$sdk/lib/pkgconfig"; do
      refused ${cross:+--cross-file "$cross"} "$road"
      says "The SDK's $pc gives" -include --sysroot= -fplugin= -Wl,-rpath,/some/path \
        -Wl,--dynamic-linker=/some/ld.so -B -specs= @/args
    done
    # A version constraint is kept: one that GObject does not meet fails.
    write_input_pc 'Requires: gobject-2.0 > 99' 'Libs: -L${libdir} -lkiv'
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "$pc requires gobject-2.0 >99, which the build's pkg-config does not find"

    # A .pc file in share/pkgconfig that names the library by its path,
    # requires with constraints, privately too, and alone names the
    # header's folder; the user's own PKG_CONFIG_PATH holds another
    # kiv.pc, whose flags must not reach the build.
    sdk=$work/share-sdk other=$work/other-pc
    install_library "$sdk/lib" without-link
    mkdir -p "$sdk/include/vendor-only" "$sdk/share/pkgconfig" "$other"
    cp "$source/include/kiv.h" "$sdk/include/vendor-only/"
    printf '%s\n' 'prefix=/opt/vendor' 'libdir=${prefix}/lib' 'Name: kiv' 'Description: d' \
      'Version: 4' 'Requires: gobject-2.0 > 2.44, glib-2.0 != 1.0' 'Requires.private: gio-2.0 >= 2.44' \
      'Libs: ${libdir}/libkiv.so.1 -pthread' 'Cflags: -I${prefix}/include/vendor-only -DKIV_FROM_PC=1' \
      > "$sdk/share/pkgconfig/kiv.pc"
    printf '%s\n' 'Name: kiv' 'Description: d' 'Version: 1' 'Cflags: -DOTHER_KIV_PC' \
      'Libs: -lother' > "$other/kiv.pc"
    # A run path and a program interpreter that no SDK gave, in the
    # programs' own link flags: the image's check must catch them. (The
    # interpreter is the toolchain's by another path, which meson's check
    # of the C++ compiler runs.)
    echo 'int main (void) { return 0; }' > "$work/hello.c"
    $target_cc -o "$work/hello" "$work/hello.c"
    loader=$(readelf -l -W "$work/hello" | sed -n 's|.*interpreter: \(.*\)\]$|\1|p')
    other_loader=${loader%/*}/../${loader#/}
    interface=$(PKG_CONFIG_PATH=$other build ${cross:+--cross-file "$cross"} -Dsdk="$sdk" \
      -Dtests=true -Dcpp_link_args="-Wl,-rpath,/opt/run-path -Wl,--dynamic-linker=$other_loader")
    [ "$interface" = "Message: Interface: $sdk/include/vendor-only/kiv.h" ] ||
      fail "not the header that kiv.pc names: $interface"
    grep -q -- "-DKIV_FROM_PC=1" "$work/build/build.ninja" || fail "kiv.pc's Cflags are not used"
    grep -q -- "$sdk/lib/libkiv.so.1" "$work/build/build.ninja" || fail "not the library by its path"
    ! grep -q -- '-lgio-2.0\|OTHER_KIV_PC\|-lother' "$work/build/build.ninja" ||
      fail "a private requirement or the other kiv.pc is linked"
    if meson test -C "$work/build" image > "$work/image.log" 2>&1; then
      fail "the image's check took a run path and another program interpreter"
    fi
    for text in 'has a run path' 'RUNPATH' '/opt/run-path' \
        'the program interpreter of' "$other_loader"; do
      grep -q -- "$text" "$work/build/meson-logs/testlog.txt" ||
        { cat "$work/build/meson-logs/testlog.txt" >&2; fail "the image's check does not say $text"; }
    done
    grep 'FAIL: ' "$work/build/meson-logs/testlog.txt"
    ;;
  shapes)
    # A merged sysroot's shape: lib -> usr/lib and usr/lib64 -> lib links
    # reach one kiv.pc and one library through several folder names.
    sdk=$work/merged
    install_library "$sdk/usr/lib" with-link
    mkdir -p "$sdk/usr/include"
    cp "$source/include/kiv.h" "$sdk/usr/include/"
    write_pc "$sdk/usr/lib/pkgconfig/kiv.pc" /usr
    sed -i -e 's|^libdir=.*|libdir=${prefix}/lib|' -e 's|^Cflags: .*|Cflags: -I${includedir}|' \
      "$sdk/usr/lib/pkgconfig/kiv.pc"
    ln -s usr/lib "$sdk/lib"
    ln -s lib "$sdk/usr/lib64"
    set_up ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    # A bare SDK below usr/ with lib64/, whose libkiv.so is a linker
    # script beside libkiv.so.1.
    sdk=$work/bare-usr
    install_library "$sdk/usr/lib64" without-link
    printf '/* GNU ld script */\nINPUT(libkiv.so.1)\n' > "$sdk/usr/lib64/libkiv.so"
    mkdir -p "$sdk/usr/include"
    cp "$source/include/kiv.h" "$sdk/usr/include/"
    set_up ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    grep -q "$sdk/usr/lib64/libkiv.so.1" "$work/build/build.ninja" || fail "not libkiv.so.1"
    # Libraries that are not what they seem: each refusal names what is
    # there.
    sdk=$work/odd
    mkdir -p "$sdk/lib" "$sdk/include"
    cp "$source/include/kiv.h" "$sdk/include/"
    echo 'unsigned kiv_error_quark (void) { return 1; }' > "$work/small.c"
    $target_cc -c -o "$work/small.o" "$work/small.c" && ar rc "$sdk/lib/libkiv.a" "$work/small.o"
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "has the static $sdk/lib/libkiv.a alone" libkiv.so.1
    rm "$sdk/lib/libkiv.a"
    # (Its target's line break must not break the refusal's line.)
    ln -s "$(printf 'libkiv.so.1.0.0\n.old')" "$sdk/lib/libkiv.so.1"
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "$sdk/lib/libkiv.so.1 is a symbolic link to libkiv.so.1.0.0 .old, which does not exist"
    rm "$sdk/lib/libkiv.so.1"
    head -c 300 "$libkiv" > "$sdk/lib/libkiv.so.1"
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "$sdk/lib/libkiv.so.1 is cut short or damaged"
    # A big-endian ARM header: the byte order is the library's, not the
    # build's.
    { printf '\177ELF\001\002\001'; head -c 11 /dev/zero; printf '\000\050'; head -c 32 /dev/zero; } \
      > "$sdk/lib/libkiv.so.1"
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "is for 32-bit ARM, big-endian, and this build is for $target_machine: "
    [ -z "$cross" ] || exit 0

    # The ELF reader on the libraries of other machines and ABIs, as
    # setup runs it, with the compiler of each (no setup needed).
    find_sdk () {
      rm -rf "$work/probes"
      refusal=$("$source/sdk/find-sdk.py" sdk "$@" 2>&1 > "$work/found") && return 0
      printf '%s\n' "$refusal"
      [ "$(printf '%s\n' "$refusal" | wc -l)" = 1 ] || fail "not one line: $refusal"
      return 1
    }
    arm=arm-linux-gnueabihf-gcc
    small_library "$arm" "$sdk/lib/libkiv.so.1" libkiv.so.2
    ! find_sdk "$sdk" "$work/probes" "$arm" || fail "a 32-bit SONAME libkiv.so.2 was taken"
    says "$sdk/lib/libkiv.so.1 has the SONAME libkiv.so.2"
    small_library "$arm" "$sdk/lib/libkiv.so.1" libkiv.so.1
    find_sdk "$sdk" "$work/probes" "$arm" || fail "the ARM library was refused"
    grep -qxF "library	$sdk/lib/libkiv.so.1" "$work/found" || fail "not the ARM library"
    small_library "$arm -mfloat-abi=soft -nostdlib" "$sdk/lib/libkiv.so.1" libkiv.so.1
    ! find_sdk "$sdk" "$work/probes" "$arm" || fail "a soft-float library was taken"
    says "is built for the soft-float ABI, and this build is for the hard-float ABI"
    find_sdk "$sdk" "$work/probes" "$arm" -mfloat-abi=soft -nostdlib ||
      fail "a soft-float library was refused for a soft-float build"
    small_library "$arm" "$sdk/lib/libkiv.so.1" libkiv.so.1
    ! find_sdk "$sdk" "$work/probes" "$arm" -mfloat-abi=soft -nostdlib ||
      fail "a hard-float library was taken for a soft-float build"
    says "is built for the hard-float ABI, and this build is for the soft-float ABI"
    # Flags that name neither ABI are taken, as the loader takes them.
    printf '\000' | dd of="$sdk/lib/libkiv.so.1" bs=1 seek=37 conv=notrunc 2> /dev/null
    readelf -h "$sdk/lib/libkiv.so.1" | grep -q 'Flags: *0x5000000, Version5 EABI$' ||
      fail "the flags were not cleared"
    find_sdk "$sdk" "$work/probes" "$arm" || fail "a library of no named float ABI was refused"
    small_library "gcc -mx32 -nostdlib" "$sdk/lib/libkiv.so.1" libkiv.so.1
    ! find_sdk "$sdk" "$work/probes" gcc || fail "an x32 library was taken"
    says "is for 32-bit x86-64, and this build is for 64-bit x86-64: "
    # A carriage return or a tab in the SDK's path.
    for character in '\r' '\t'; do
      odd=$work/odd$(printf "$character")sdk
      mkdir -p "$odd"
      ! find_sdk "$odd" "$work/probes" gcc || fail "a path with $character was taken"
      says "holds a tab or a line break"
    done
    ;;
  refusals)
    sdk=$work/sdk
    mkdir -p "$sdk/include" "$sdk/lib/pkgconfig"
    cp "$source/include/kiv.h" "$sdk/include/"
    # A library without a SONAME, with another, and for another machine,
    # given as -Dsdk and on the linker's path.
    small_library "$target_cc" "$sdk/lib/libkiv.so" ''
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "The SDK's library $sdk/lib/libkiv.so has no SONAME"
    small_library "$target_cc" "$sdk/lib/libkiv.so" libkiv.so.2
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "$sdk/lib/libkiv.so has the SONAME libkiv.so.2"
    small_library "$foreign_cc" "$sdk/lib/libkiv.so" libkiv.so.1
    for road in -Dsdk="$sdk" -Dc_link_args=-L"$sdk/lib"; do
      refused ${cross:+--cross-file "$cross"} "$road" -Dc_args=-I"$sdk/include"
      says "The SDK's library $sdk/lib/libkiv.so is for $foreign_machine" \
        "this build is for $target_machine" "source the SDK's environment script" --cross-file
    done
    # A library without libkiv's symbols, and a kiv.h that does not compile.
    small_library "$target_cc" "$sdk/lib/libkiv.so" libkiv.so.1 'int other_function;'
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "A program that calls libkiv does not link against the SDK's $sdk/lib/libkiv.so"
    install_library "$sdk/lib" with-link
    echo '#error not whole' >> "$sdk/include/kiv.h"
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "The SDK's $sdk/include/kiv.h does not compile"
    # Two .pc files of libkiv.
    cp "$source/include/kiv.h" "$sdk/include/"
    for name in kiv libkiv-1; do
      printf '%s\n' "Name: $name" 'Description: d' 'Version: 1' 'Libs: -L${pcfiledir}/.. -lkiv' \
        > "$sdk/lib/pkgconfig/$name.pc"
    done
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "$sdk/lib/pkgconfig/kiv.pc" "$sdk/lib/pkgconfig/libkiv-1.pc"
    # An SDK without kiv.h: the advice is not to give -Dsdk.
    rm "$sdk/lib/pkgconfig/libkiv-1.pc" "$sdk/include/kiv.h"
    refused ${cross:+--cross-file "$cross"} -Dsdk="$sdk"
    says "No kiv.h in the SDK $sdk" -Dbundled_header=true
    case $refusal in
      *-Dsdk*) fail "the advice for an SDK given as -Dsdk is -Dsdk" ;;
    esac
    # No SDK anywhere.
    refused ${cross:+--cross-file "$cross"}
    says 'No libkiv of the device SDK' 'libkiv.so.1' -Dsdk=FOLDER -Dpkg_config_path=FOLDER \
      -Dc_link_args=-LFOLDER "Source the SDK's environment script"
    # A libkiv .pc file of another name on pkg-config's path is named, with
    # the -Dsdk that reads it.
    mkdir -p "$work/vendor/lib/pkgconfig"
    printf '%s\n' 'prefix=${pcfiledir}/../..' 'Name: libkiv' 'Description: d' 'Version: 4.2' \
      'Libs: -L${prefix}/lib -lkiv' > "$work/vendor/lib/pkgconfig/libkiv-4.2.pc"
    refused ${cross:+--cross-file "$cross"} -Dpkg_config_path="$work/vendor/lib/pkgconfig"
    says "$work/vendor/lib/pkgconfig/libkiv-4.2.pc links libkiv" "-Dsdk=$work/vendor"
    # A library of the other float ABI (soft-float for an ARMv7-A
    # hard-float build), which the linker takes and the camera's loader
    # skips.
    if [ "${architecture-}" = armhf ]; then
      small_library "$target_cc -mfloat-abi=soft -nostdlib" "$sdk/lib/libkiv.so" libkiv.so.1
      cp "$source/include/kiv.h" "$sdk/include/"
      refused --cross-file "$cross" -Dsdk="$sdk"
      says "$sdk/lib/libkiv.so is built for the soft-float ABI" "for the hard-float ABI"
    fi
    # The SDK's options in a simulator build.
    for option in -Dsdk="$sdk" -Dbundled_header=true; do
      library=simulator refused ${cross:+--cross-file "$cross"} "$option"
      says "${option%%=*}" 'add -Dlibrary=system'
    done
    ;;
  *)
    fail "unknown layout"
    ;;
esac
