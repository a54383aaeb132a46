#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# A camera in a box: boots a virtual camera under qemu-system-arm (ARMv7-A)
# or qemu-system-aarch64 (AArch64) and runs scripts/camera-scenario.sh on it,
# as the camera's init runs a boot script.
#   scripts/camera-in-a-box.sh [armhf | aarch64]
# boots the machine given, armhf by default, in its box folder: build-box for
# armhf, build-box-aarch64 for AArch64 (BOX below).
#
# The camera's root file system is assembled in BOX/root from Debian's
# packages of the machine's architecture, fetched with apt-get download and
# unpacked with dpkg-deb (nothing here needs binfmt_misc or a chroot): the
# kernel of the machine's metapackage (armmp, arm64), BusyBox as the shell
# and the small commands, and the runtime libraries that the programs'
# NEEDED lists ask for. The tool goes in as the image install puts it onto a
# camera; the simulated library and kiv-sim go into their own folder,
# standing in for the vendor's library.
#
# The guest reports on its serial console, kept as BOX/console.log.
# BOX/results.txt gets one line per check, "PASS NAME" or "FAIL NAME", which
# scripts/count-test-results.py counts; BOX/bench.md gets the guest's
# measurements as a table for bench/results.md. Exits non-zero when a check
# fails, the scenario is cut short or the camera does not boot.
set -u
cd "$(dirname "$0")/.." || exit 1
# Per machine: the box folder, the cross file (cross/MACHINE.ini), the GNU
# triplet of its toolchain and library folder, Debian's architecture, the
# kernel's metapackage, and the emulator with the CPU it emulates.
machine=${1-armhf}
case $machine in
  armhf)
    box=build-box triplet=arm-linux-gnueabihf architecture=armhf kernel=linux-image-armmp
    emulator=qemu-system-arm cpu=cortex-a7 ;;
  aarch64)
    box=build-box-aarch64 triplet=aarch64-linux-gnu architecture=arm64
    kernel=linux-image-arm64 emulator=qemu-system-aarch64 cpu=cortex-a53 ;;
  *)
    echo "usage: $0 [armhf | aarch64]" >&2
    exit 2 ;;
esac
root=$PWD/$box/root
libdir=usr/lib/$triplet
results=$box/results.txt
console=$box/console.log
# The whole boot, scenario and measurements included: some 20 s on a PC
# for either machine.
boot_seconds=100

scripts/install-packages.sh "--$architecture" --box || exit 1
mkdir -p "$box/debs" "$box/unpacked"
rm -f "$results" "$console" "$box/bench.md"

# Records the failure of a step that stops the run, as a failed check.
give_up () {
  echo "camera-in-a-box: $2" >&2
  echo "FAIL $1" >>"$results"
  exit 1
}

# The path of PACKAGE's .deb of the machine's architecture in BOX/debs,
# downloading it unless it is there from an earlier run.
fetch () {
  set -- "$1" "$box/debs/$1"_*_"$architecture".deb
  if [ ! -f "$2" ]; then
    # As root, apt cannot hand the download to its unprivileged user in a
    # folder of root's own, and says so on each package.
    (cd "$box/debs" &&
      apt-get download -q -o APT::Sandbox::User=root "$1:$architecture" >/dev/null) ||
      return 1
    set -- "$1" "$box/debs/$1"_*_"$architecture".deb
  fi
  echo "$2"
}

# "PACKAGE VERSION" of the fetched package.
package_version () {
  # shellcheck disable=SC2016 # dpkg-deb's fields, not the shell's
  dpkg-deb -W --showformat '${Package} ${Version}' "$(fetch "$1")"
}

# The folder into which PACKAGE is unpacked, unpacking it on first use.
unpacked () {
  if [ ! -d "$box/unpacked/$1" ]; then
    deb=$(fetch "$1") && dpkg-deb -x "$deb" "$box/unpacked/$1.part" || return 1
    mv "$box/unpacked/$1.part" "$box/unpacked/$1"
  fi
  echo "$box/unpacked/$1"
}

# The machine's simulator build: the simulated library, kiv-sim and the
# floor program of bench/, set up to install under /usr.
build_simulator () {
  scripts/build.sh "$box/sim" --cross-file "cross/$machine.ini" -Dinstall_simulator=enabled \
    --prefix=/usr --libdir="lib/$triplet" -Dbuildtype=release -Dtests=false -Dwerror=true
}

# A bare SDK as a vendor hands it to the image build: the interface header
# and the library, here the simulated one of the simulator build.
make_sdk () {
  rm -rf "$box/sdk"
  install -D -m 644 include/kiv.h "$box/sdk/include/kiv.h" &&
    install -D "$box/sim/sim/libkiv.so.1" "$box/sdk/lib/libkiv.so.1"
}

# The tool built for the camera against that SDK.
build_camera () {
  scripts/build.sh "$box/camera" --cross-file "cross/$machine.ini" -Dlibrary=system \
    -Dsdk="$PWD/$box/sdk" --prefix=/usr -Dbuildtype=release -Dtests=false -Dwerror=true
}

# The tool's image install: the stripped tool as it goes onto a camera,
# without the recorder and kiv-compliance, which a debug image adds with
# their own tag.
install_tool () {
  meson install -C "$box/camera" --destdir "$root" --strip --tags runtime &&
    [ ! -e "$root/usr/bin/kiv-record" ] && [ ! -e "$root/usr/bin/kiv-compliance" ] &&
    meson install -C "$box/camera" --destdir "$root" --strip --tags debug &&
    [ -x "$root/usr/bin/kiv-record" ] && [ -x "$root/usr/bin/kiv-compliance" ]
}

# The simulator in its own folder, and the floor program of bench/ made
# like the image's tool: stripped, and without the run path into the build
# tree, whose lookups the tool does not make.
install_simulator () {
  meson install -C "$box/sim" --destdir "$root" --strip --tags simulator &&
    install -D -m 755 "$box/sim/bench/floor" "$root/opt/bench/floor" &&
    "$triplet-strip" "$root/opt/bench/floor" &&
    chrpath -d "$root/opt/bench/floor"
}

# The kernel that the machine's kernel metapackage depends on; only the
# kernel image is unpacked, since the initramfs needs none of its modules.
install_kernel () {
  meta=$(fetch "$kernel") || return 1
  kernel_package=$(dpkg-deb -f "$meta" Depends | sed 's/[ ,].*//')
  deb=$(fetch "$kernel_package") || return 1
  rm -rf "$box/kernel"
  mkdir "$box/kernel"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$box/kernel" --wildcards './boot/vmlinuz-*' &&
    mv "$box/kernel"/boot/vmlinuz-* "$box/kernel/vmlinuz"
}

install_busybox () {
  folder=$(unpacked busybox-static) && cp "$folder/bin/busybox" "$root/usr/bin/busybox"
}

needed () {
  "$triplet-readelf" -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}

# Copies the library SONAME into the camera's library folder from the
# Debian package that provides it on this machine (one of the packages of
# the machine's architecture that --armhf or --arm64 installs).
install_library () {
  package=$(dpkg-query -S "*/$triplet/$1" 2>/dev/null |
    sed -n "s/^\([^:]*\):$architecture: .*/\1/p" | head -n 1)
  if [ -z "$package" ]; then
    echo "camera-in-a-box: no $architecture package on this machine provides $1" >&2
    return 1
  fi
  folder=$(unpacked "$package") || return 1
  file=$(find "$folder" -name "$1" | head -n 1)
  [ -n "$file" ] && cp -L "$file" "$root/$libdir/$1"
}

# bench/run's devices, written by its own code into the image's
# usr/share/kiv-box: default.json, and inputs.json with 1000 inputs.
install_bench_devices () {
  python3 - "$root/usr/share/kiv-box" <<'EOF'
import pathlib
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, "bench")
import benchlib as bench

bench.WORK = pathlib.Path(sys.argv[1])
bench.WORK.mkdir(parents=True)
bench.write_devices()
EOF
}

# The dynamic loader that an ELF program names, if it names one.
interpreter () {
  "$triplet-readelf" -l "$1" 2>/dev/null | sed -n 's/.*program interpreter: \(.*\)\]$/\1/p'
}

# Installs the libraries that the image's programs and libraries need, and
# theirs in turn; the dynamic loader, libc's own NEEDED, among them. Then
# links the loader where each program looks for it.
install_libraries () {
  # Paths inside the image, which hold no blanks, unlike the project's folder may.
  files=$(cd "$root" && find . -type f)
  while [ -n "$files" ]; do
    added=
    for file in $files; do
      for soname in $(needed "$root/$file"); do
        [ -e "$root/$libdir/$soname" ] || [ -e "$root/$libdir/kiv-sim/$soname" ] && continue
        install_library "$soname" || return 1
        added="$added $libdir/$soname"
      done
    done
    files=$added
  done
  for file in $(cd "$root" && find . -type f); do
    loader=$(interpreter "$root/$file")
    [ -z "$loader" ] || [ -e "$root$loader" ] || ln -s "$triplet/${loader##*/}" "$root$loader"
  done
}

# init mounts what the kernel provides, runs the scenario as a boot script
# runs, without a terminal, and powers the camera off.
install_init () {
  install -m 755 scripts/camera-scenario.sh "$root/usr/bin/camera-scenario"
  cat >"$root/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t devtmpfs devtmpfs /dev
exec </dev/null >/dev/console 2>&1
mount -t proc proc /proc
echo "box: booted \$(cut -d ' ' -f 1 /proc/uptime)"
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
export HOME=/root PATH=/usr/bin:/usr/sbin LD_LIBRARY_PATH=/$libdir/kiv-sim
camera-scenario | cat
poweroff -f
EOF
  chmod 755 "$root/init"
}

# The camera's root file system, merged /usr as in Debian.
assemble_root () {
  rm -rf "$root"
  mkdir -p "$root/usr/bin" "$root/usr/sbin" "$root/$libdir" "$root/dev" "$root/proc" \
    "$root/sys" "$root/tmp" "$root/root"
  for folder in bin sbin lib; do
    ln -s "usr/$folder" "$root/$folder"
  done
  install_busybox && install_tool && install_simulator && install_bench_devices &&
    install_libraries && install_init
}

# Boots the kernel with the root file system as its initramfs; the console
# goes to the log, and the guest's poweroff ends qemu. The guest's clock
# counts instructions, one nanosecond each (-icount shift=0), so that the
# time the guest measures does not move with the host's other work; with
# sleep=on its sleeps still take real time.
boot () {
  (cd "$root" && find . | cpio -o -H newc --quiet) >"$box/root.cpio" || return 1
  timeout "$boot_seconds" "$emulator" -M virt -cpu "$cpu" -m 256 -icount shift=0,sleep=on \
    -display none -monitor none -nic none -serial "file:$console" -no-reboot \
    -kernel "$box/kernel/vmlinuz" -initrd "$box/root.cpio" \
    -append "console=ttyAMA0 rdinit=/init panic=-1 quiet" </dev/null
}

# The scenario's lines from the console, without the "box: " prefix.
guest_lines () {
  tr -d '\r' <"$console" | sed -n 's/^box: //p'
}

# Writes results.txt from the console and reports the failures; qemu's exit
# STATUS tells a boot cut short by the time limit (124) from a crash.
read_results () {
  guest_lines | sed -n -E 's/^(PASS|FAIL) ([^:]*).*/\1 \2/p' >>"$results"
  guest_lines | sed -n 's/^FAIL /camera-in-a-box: failed: /p' >&2
  if [ "$1" = 124 ]; then
    ended="the ${boot_seconds} s time limit ran out"
  else
    ended="$emulator ended with status $1"
  fi
  if [ ! -s "$console" ]; then
    give_up boot "the camera did not boot: no console output, $ended"
  elif ! guest_lines | grep -qx 'done'; then
    give_up scenario "the scenario did not finish, $ended; see $console"
  fi
}

# The native build of what the host's round-trip check runs: the tool,
# the simulator, the recorder and its suite, not every suite.
build_host_check () {
  if [ -f "$box/host/meson-private/coredata.dat" ]; then
    meson setup --reconfigure "$box/host" -Dwerror=true
  else
    meson setup "$box/host" -Dwerror=true
  fi && meson compile -C "$box/host" ${KIV_JOBS:+-j "$KIV_JOBS"} \
    test-record kiv-input-ctrl kiv-sim kiv-record
}

# The guest's device file and its recording, from the console, checked on
# this machine: the recording must replay with the same behaviour of the
# tool, in a native simulator build (BOX/host) of the recorder's
# suite (each of its shards runs, and one of them holds the case).
check_recording_on_host () {
  guest_lines | sed -n 's/^device //p' >"$box/device.json"
  guest_lines | sed -n 's/^recording //p' >"$box/recording.json"
  name="recording of the camera replays on the host"
  if [ ! -s "$box/recording.json" ]; then
    echo "FAIL $name" >>"$results"
    echo "camera-in-a-box: failed: $name: no recording on the console" >&2
    return
  fi
  if build_host_check >"$box/host-check.log" 2>&1 &&
    KIV_BOX_DEVICE=$PWD/$box/device.json KIV_BOX_RECORDING=$PWD/$box/recording.json \
      meson test -C "$box/host" --no-rebuild --verbose --suite record \
        --test-args=--gtest_filter=Record.RecordingOfTheCameraInABoxReplays \
        >>"$box/host-check.log" 2>&1 &&
    grep -q '^\[       OK \] Record.RecordingOfTheCameraInABoxReplays' "$box/host-check.log"
  then
    echo "PASS $name" >>"$results"
  else
    echo "FAIL $name" >>"$results"
    echo "camera-in-a-box: failed: $name; see $box/host-check.log" >&2
  fi
}

# bench.md: the guest's peak memory and timed runs, tool against floor.
write_bench_table () {
  {
    echo "- Guest: $(package_version "$kernel_package"), $(package_version busybox-static)," \
      "$("$emulator" --version | sed -n '1s/ (.*//p')"
    echo
    guest_lines | awk '
      function ratio(tool, floor) { return floor > 0 ? sprintf("%.3f", tool / floor) : "-" }
      /^memory / {
        sub(/^memory /, ""); split($0, field, "|")
        memory = memory sprintf("| %s | %d | %d | %s |\n", field[1], field[2], field[3],
                                ratio(field[2], field[3]))
      }
      /^time / { timed = sprintf("| `-S --select framerate` | %.3f | %.3f | %s |\n",
                                 $2 / 1e6, $3 / 1e6, ratio($2, $3)) }
      /^compliance-time / {
        arguments = $0; sub(/^compliance-time [0-9]+ /, "", arguments)
        compliance = sprintf("| `kiv-compliance %s` | %.3f |\n", arguments, $2 / 1e6)
      }
      END {
        print "| command | peak KiB tool | floor | ratio |"
        print "|---|---:|---:|---:|"
        printf "%s\n", memory
        print "| command | 100 runs, s, tool | floor | ratio |"
        print "|---|---:|---:|---:|"
        printf "%s\n", timed
        print "| command | one run, s |"
        print "|---|---:|"
        printf "%s", compliance
      }'
  } >"$box/bench.md"
  cat "$box/bench.md"
}

{ build_simulator && make_sdk && build_camera; } >"$box/build.log" 2>&1 ||
  give_up build "the $machine builds failed; see $box/build.log"
install_kernel || give_up boot "no kernel: $kernel:$architecture could not be fetched or unpacked"
assemble_root >"$box/assemble.log" 2>&1 ||
  give_up image "the root file system could not be assembled; see $box/assemble.log"
started=$(date +%s)
boot
booted=$?
echo "camera-in-a-box: $emulator ran $(($(date +%s) - started)) s (status $booted)"
guest_lines | sed -n 's/^booted \(.*\)/camera-in-a-box: init started \1 s after the kernel/p'
read_results "$booted"
check_recording_on_host
write_bench_table
! grep -q '^FAIL' "$results"
