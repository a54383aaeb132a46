#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Finds and checks the device SDK's video library and its header.

Usage: find-sdk.py sdk SDK WORK CC [ARGS...]
       find-sdk.py linked WORK CC [ARGS...]
       find-sdk.py library FILE WORK CC [ARGS...]

CC [ARGS...] is the build's C compiler with its compile and link flags;
WORK a folder of the build tree for the probes.

"sdk" reads the SDK's folder. Its pkg-config file, whatever its name, is
the one whose own Libs link libkiv; pkg-config reads it with its prefix
moved to the folder that holds its lib/ or share/ (a .pc file names the
prefix that the SDK was built for, seldom where it lies here) and with the
SDK as its sysroot, so that an absolute path is taken inside the SDK. The
packages it requires are taken from the SDK where it has them, and from
the build's own pkg-config otherwise. Without a .pc file, the library is
looked for in lib/ (and lib/MULTIARCH/, also below usr/) and the header in
include/ or include/kiv/. It prints lines of a word and a value:
"header" (empty when the SDK ships no kiv.h), "library", "places" (where
the header was looked for), then "compile_arg", "link_arg" and "requires"
(a package name, a tab and its version constraint, as ">=2.44" or ">=0") as many as there are; a
tab parts the word from its value.

"linked" prints the libkiv that the compiler's linker finds on its own
path (-lkiv, else the versioned libkiv.so.1 alone), or ends with a message
when there is none. "library" checks a library found on another road.

Every library is checked before anything is compiled: it must be for the
build's machine, and its SONAME must be libkiv.so.1, the name that the
camera's loader looks for. The SDK's folder is a closed world: a path
that leaves it, also through a symbolic link, is refused.
"""
import os
import re
import shlex
import shutil
import struct
import subprocess
import sys

SONAME = 'libkiv.so.1'
LIBRARY_NAMES = ('libkiv.so', SONAME)
# ELF machine numbers, for messages that name both machines.
MACHINES = {3: 'x86', 8: 'MIPS', 20: 'PowerPC', 21: 'PowerPC64', 22: 'S/390', 40: 'ARM',
            62: 'x86-64', 183: 'AArch64', 243: 'RISC-V'}
HOW_TO_CROSS = ('to build for the camera, source the SDK\'s environment script or give '
                'its cross file with --cross-file, in a new build folder')


def fail(message):
    """Ends with one line for meson to show."""
    sys.exit(message.replace('\n', ' '))


def run(command, **kwargs):
    try:
        # A path that is not UTF-8 is read as os's functions read it, and
        # refused where it would be printed.
        return subprocess.run(command, capture_output=True, text=True, check=False,
                              errors='surrogateescape', **kwargs)
    except OSError as error:
        fail(f'Cannot run {command[0]}: {error.strerror}')


def setup_folder():
    """The folder where meson setup runs, which is meson's, this program's
    parent (run_command starts it in a source folder)."""
    try:
        return os.readlink(f'/proc/{os.getppid()}/cwd')
    except OSError:
        return os.environ.get('PWD', os.getcwd())


# The ELF files: the identity of a machine, and a shared library's SONAME.
# Read here rather than with readelf, which a build machine need not have
# for the camera's machine, and whose text is meant for people.

def elf_identity(path):
    """(class, byte order, machine) of an ELF file, None when it is none."""
    try:
        with open(path, 'rb') as elf:
            header = elf.read(20)
    except OSError as error:
        fail(f'Cannot read {path}: {error.strerror}')
    if len(header) < 20 or header[:4] != b'\x7fELF' or header[4] not in (1, 2) \
            or header[5] not in (1, 2):
        return None
    order = '<' if header[5] == 1 else '>'
    return header[4], header[5], struct.unpack(order + 'H', header[18:20])[0]


def machine_name(identity):
    elf_class, order, machine = identity
    name = MACHINES.get(machine, f'machine number {machine}')
    return f'{32 * elf_class}-bit {name}' + (', big-endian' if order == 2 else '')


def elf_soname(path):
    """The SONAME of a shared library, through its program headers as the
    loader reads them (a stripped library may have no section headers);
    None when it has none."""
    with open(path, 'rb') as elf:
        data = elf.read()
    is64, order = data[4] == 2, '<' if data[5] == 1 else '>'
    if is64:
        phoff, = struct.unpack_from(order + 'Q', data, 32)
        phentsize, phnum = struct.unpack_from(order + 'HH', data, 54)
        program_header, dynamic_entry = order + 'IIQQQQ', order + 'qQ'
    else:
        phoff, = struct.unpack_from(order + 'I', data, 28)
        phentsize, phnum = struct.unpack_from(order + 'HH', data, 42)
        program_header, dynamic_entry = order + 'IIIII', order + 'iI'
    loads, dynamic = [], None
    for index in range(phnum):
        fields = struct.unpack_from(program_header, data, phoff + index * phentsize)
        # (type, offset, vaddr, filesz) of either layout.
        kind, offset, vaddr, filesz = ((fields[0], fields[2], fields[3], fields[5]) if is64
                                       else (fields[0], fields[1], fields[2], fields[4]))
        if kind == 1:
            loads.append((vaddr, offset, filesz))
        elif kind == 2:
            dynamic = (offset, filesz)
    if dynamic is None:
        return None
    tags = {}
    size = struct.calcsize(dynamic_entry)
    for at in range(dynamic[0], dynamic[0] + dynamic[1] - size + 1, size):
        tag, value = struct.unpack_from(dynamic_entry, data, at)
        if tag == 0:
            break
        tags.setdefault(tag, value)
    if 14 not in tags or 5 not in tags:
        return None
    strtab = next((offset + tags[5] - vaddr for vaddr, offset, filesz in loads
                   if vaddr <= tags[5] < vaddr + filesz), None)
    if strtab is None:
        return None
    start = strtab + tags[14]
    return data[start:data.index(b'\0', start)].decode('utf-8', 'replace')


def build_identity(work, cc):
    """The machine that the build compiles for, from an object it compiles."""
    os.makedirs(work, exist_ok=True)
    probe = os.path.join(work, 'machine-probe.o')
    result = run(cc + ['-c', '-x', 'c', '-o', probe, '-'], input='int kiv_machine_probe;\n')
    identity = elf_identity(probe) if result.returncode == 0 else None
    if identity is None:
        fail('The C compiler does not compile an ELF object: ' + result.stderr.strip())
    return identity


def check_library(path, work, cc):
    """Refuses a library that the camera cannot load as the tool needs it."""
    identity = elf_identity(path)
    if identity is None:
        fail(f'The SDK\'s library {path} is not an ELF file')
    build = build_identity(work, cc)
    if identity != build:
        fail(f'The SDK\'s library {path} is for {machine_name(identity)}, and this build is '
             f'for {machine_name(build)}: {HOW_TO_CROSS}')
    soname = elf_soname(path)
    if soname is None:
        fail(f'The SDK\'s library {path} has no SONAME: the tool would need it by this '
             f'machine\'s path, not as {SONAME}')
    if soname != SONAME:
        fail(f'The SDK\'s library {path} has the SONAME {soname}: the tool would need '
             f'{soname}, not the camera\'s {SONAME}')


# The SDK's folder.

class Sdk:
    def __init__(self, folder):
        self.folder = folder
        self.real = os.path.realpath(folder)
        # Files that exist but lead out of the folder, and the .pc files
        # that pkg-config cannot read, for the message when nothing else is
        # found.
        self.escapes = []
        self.unreadable = []

    def holds(self, path):
        path = os.path.normpath(path)
        return (path + os.sep).startswith(self.folder + os.sep) and \
            (os.path.realpath(path) + os.sep).startswith(self.real + os.sep)

    def first_file(self, candidates):
        for path in candidates:
            if not os.path.isfile(path):
                continue
            if self.holds(path):
                return path
            self.escapes.append(path)
        return ''

    def escape_note(self):
        notes = [f'; {path} is a symbolic link that leads out of the SDK\'s folder '
                 f'(to {os.path.realpath(path)})' for path in self.escapes[:1]]
        return ''.join(notes + ['; ' + error for error in self.unreadable[:1]])


def pkg_config(sdk, pc_dirs, args):
    """pkg-config on the SDK's .pc files alone, with the SDK as its sysroot."""
    environment = {name: value for name, value in os.environ.items()
                   if not name.startswith('PKG_CONFIG')}
    environment['PKG_CONFIG_LIBDIR'] = os.pathsep.join(pc_dirs)
    environment['PKG_CONFIG_SYSROOT_DIR'] = sdk.folder
    return run(['pkg-config', '--print-errors', '--keep-system-cflags', '--keep-system-libs']
               + args, env=environment)


def pc_prefix(pc, multiarch):
    """The folder that holds the lib/ (or lib/MULTIARCH/, share/) of the
    folder where the .pc file lies, which pkg-config's --define-prefix
    takes for two levels up and so misses with a multiarch folder."""
    folder = os.path.dirname(pc)
    for expected in ('pkgconfig', multiarch):
        if expected and os.path.basename(folder) == expected:
            folder = os.path.dirname(folder)
    if os.path.basename(folder) in ('lib', 'lib32', 'lib64', 'share'):
        folder = os.path.dirname(folder)
    return folder


def satisfying_version(operator, version):
    """A version that meets the constraint, for a package that the build's
    own pkg-config provides; meson checks the real one."""
    if operator in ('>', '!='):
        return version + '.1'
    if operator == '<':
        return '0'
    return version or '0'


class PcError(Exception):
    pass


class PcFile:
    """A .pc file of the SDK as pkg-config reads it."""

    def __init__(self, sdk, path, pc_dirs, stubs, multiarch):
        self.sdk, self.path, self.stubs = sdk, path, stubs
        self.pc_dirs = pc_dirs + [stubs]
        self.name = os.path.basename(path)[:-3]
        self.prefix = ['--define-variable=prefix=' + pc_prefix(path, multiarch)]

    def query(self, args):
        result = pkg_config(self.sdk, self.pc_dirs, self.prefix + args + [self.name])
        if result.returncode != 0:
            raise PcError(f'pkg-config does not read the SDK\'s {self.path}: '
                          + ' '.join(result.stderr.split()))
        return result.stdout

    def outside_requires(self):
        """The packages it requires that the SDK has no .pc file of: they
        are the build's to provide. Each gets an empty .pc file of a fitting
        version in the stubs folder, so that pkg-config reads the SDK's own
        files whole."""
        outside = []
        for line in self.query(['--maximum-traverse-depth=1', '--print-requires']).splitlines():
            words = line.split()
            if not words or pkg_config(self.sdk, self.pc_dirs,
                                       ['--exists', '--maximum-traverse-depth=1', words[0]]
                                       ).returncode == 0:
                continue
            operator, version = (words[1:3] + ['', ''])[:2]
            os.makedirs(self.stubs, exist_ok=True)
            with open(os.path.join(self.stubs, words[0] + '.pc'), 'w', encoding='utf-8') as stub:
                stub.write(f'Name: {words[0]}\nDescription: provided by the build\n'
                           f'Version: {satisfying_version(operator, version)}\n')
            outside.append(words[0] + '\t' + (operator + version if operator else '>=0'))
        return outside

    def own_libs(self):
        return shlex.split(self.query(['--maximum-traverse-depth=2', '--libs']))

    def flags(self):
        return (shlex.split(self.query(['--cflags'])), shlex.split(self.query(['--libs'])))


def links_libkiv(libs):
    return any(arg in ('-lkiv', '-l:' + SONAME, '-l:libkiv.so')
               or os.path.basename(arg).startswith('libkiv.so') for arg in libs)


PATH_FLAGS = ('-I', '-isystem', '-idirafter', '-iquote', '-L')


def split_path_flags(args):
    """[(flag, path)] for the flags that name a folder, joined or not."""
    pairs, index = [], 0
    while index < len(args):
        arg = args[index]
        flag = next((f for f in PATH_FLAGS if arg.startswith(f)), None)
        if flag is None:
            pairs.append((None, arg))
        elif arg == flag and index + 1 < len(args):
            index += 1
            pairs.append((flag, args[index]))
        else:
            pairs.append((flag, arg[len(flag):]))
        index += 1
    return pairs


def normalized(args):
    """The flags with each folder that they name written plainly."""
    return [arg if flag is None else flag + os.path.normpath(arg)
            for flag, arg in split_path_flags(args)]


def find_pc(sdk, pc_dirs, stubs, multiarch):
    """The SDK's .pc file whose own Libs link libkiv, or None; refuses two."""
    found = []
    for folder in pc_dirs:
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        for name in names:
            path = os.path.join(folder, name)
            if not name.endswith('.pc') or not os.path.isfile(path):
                continue
            if not sdk.holds(path):
                sdk.escapes.append(path)
                continue
            pc = PcFile(sdk, path, pc_dirs, stubs, multiarch)
            # Another package's .pc file that pkg-config cannot read does
            # not stop the build; it is named when libkiv is not found.
            try:
                pc.requires = pc.outside_requires()
                if links_libkiv(pc.own_libs()):
                    found.append(pc)
            except PcError as error:
                sdk.unreadable.append(str(error))
    if len(found) > 1:
        fail(f'The SDK has two pkg-config files of libkiv, {found[0].path} and {found[1].path}: '
             'give a folder that holds one')
    return found[0] if found else None


def find_library(sdk, lib_dirs, pc):
    library = sdk.first_file(os.path.join(folder, name)
                             for folder in lib_dirs for name in LIBRARY_NAMES)
    if not library:
        looked = ', '.join(lib_dirs) if lib_dirs else 'no folder'
        source = f' (the -L folders of {pc.path} first)' if pc else ''
        fail(f'No libkiv.so or {SONAME} in the SDK {sdk.folder}: looked in {looked}{source}'
             + sdk.escape_note())
    return library


def main_sdk(folder, work, cc):
    if '\n' in folder or '\r' in folder:
        fail('The SDK\'s path holds a line break: ' + repr(folder))
    folder = os.path.normpath(os.path.join(setup_folder(), folder))
    if not os.path.isdir(folder):
        fail('The SDK ' + folder + ' is not a folder')
    sdk = Sdk(folder)
    multiarch = run(cc + ['-print-multiarch']).stdout.strip()
    bases = [folder, os.path.join(folder, 'usr')]
    lib_dirs = [os.path.join(base, lib, *sub) for base in bases
                for lib, sub in (('lib', [multiarch] if multiarch else []), ('lib64', []),
                                 ('lib', []))]
    lib_dirs = list(dict.fromkeys(d for d in lib_dirs if os.path.isdir(d)))
    pc_dirs = [os.path.join(d, 'pkgconfig') for d in lib_dirs]
    pc_dirs += [os.path.join(base, 'share', 'pkgconfig') for base in bases]
    include_dirs = [os.path.join(base, 'include') for base in bases]

    stubs = os.path.join(work, 'pc-stubs')
    shutil.rmtree(stubs, ignore_errors=True)
    pc = find_pc(sdk, [d for d in pc_dirs if os.path.isdir(d)], stubs, multiarch)
    compile_args, link_args, requires = [], [], []
    if pc:
        try:
            cflags, libs = (normalized(flags) for flags in pc.flags())
        except PcError as error:
            fail(str(error))
        requires = pc.requires
        for flag, value in split_path_flags(cflags) + split_path_flags(libs):
            if flag and not (os.path.isabs(value) and sdk.holds(value)):
                fail(f'The SDK\'s {pc.path} names {flag}{value}, which leaves the SDK\'s '
                     f'folder {folder}')
        # The folders that the .pc file names come first; a vendor's .pc
        # often names folders of the machine it was made on, which are not
        # in the SDK, and then the SDK's usual folders hold the files.
        include_dirs = [v for f, v in split_path_flags(cflags) if f and f != '-L'] + include_dirs
        lib_dirs = [v for f, v in split_path_flags(libs) if f == '-L'] + lib_dirs
        compile_args = cflags
    header_dirs = [os.path.join(d, *sub) for d in include_dirs for sub in ([], ['kiv'])]
    header = sdk.first_file(os.path.join(d, 'kiv.h') for d in header_dirs)
    if not header and sdk.escapes:
        fail(f'No kiv.h in the SDK {folder}' + sdk.escape_note())
    library = find_library(sdk, lib_dirs, pc)
    check_library(library, work, cc)

    if header:
        # The header's folder, and the one above a kiv/ folder, whose
        # headers include each other as <kiv/...>.
        header_folder = os.path.dirname(header)
        compile_args = ['-I' + header_folder] + (
            ['-I' + os.path.dirname(header_folder)]
            if os.path.basename(header_folder) == 'kiv' else []) + compile_args
    if pc:
        # The library by its path: -lkiv misses an SDK that has libkiv.so.1
        # alone, and the path is the file that was checked.
        link_args = [library if arg in ('-lkiv', '-l:' + SONAME, '-l:libkiv.so') else arg
                     for arg in libs]
    else:
        link_args = [library]
    lines = [('header', header), ('library', library), ('places', ', '.join(header_dirs))]
    lines += [('compile_arg', arg) for arg in compile_args]
    lines += [('link_arg', arg) for arg in link_args]
    lines += [('requires', name_and_constraint) for name_and_constraint in requires]
    for word, value in lines:
        if '\n' in value or (word != 'requires' and '\t' in value):
            fail(f'A path or flag of the SDK holds a tab or a line break: {value!r}')
        try:
            value.encode('utf-8')
        except UnicodeEncodeError:
            fail(f'A path or flag of the SDK is not UTF-8: {value!r}')
        print(word + '\t' + value)


def main_linked(work, cc):
    """The libkiv that the linker takes, as it says with --trace."""
    os.makedirs(work, exist_ok=True)
    probe = os.path.join(work, 'link-probe.c')
    with open(probe, 'w', encoding='utf-8') as source:
        source.write('int main (void) { return 0; }\n')
    incompatible = []
    for library in ('-lkiv', '-l:' + SONAME):
        # A shared object: libkiv's own libraries need not be found here.
        result = run(cc + ['-shared', '-o', os.path.join(work, 'link-probe.so'), probe,
                           '-Wl,--trace', library])
        for line in result.stdout.splitlines():
            match = re.search(r'(/\S*/libkiv\.so[^\s)]*)', line)
            if result.returncode == 0 and match:
                check_library(match.group(1), work, cc)
                print(match.group(1))
                return
        # A linker that reads the other machine's files skips them; one that
        # does not, fails on them.
        incompatible += re.findall(r'skipping incompatible (\S*/libkiv\S*) when searching'
                                   r'|(\S*/libkiv[^\s:]*): file not recognized', result.stderr)
    if incompatible:
        check_library(''.join(incompatible[0]), work, cc)
    fail('No libkiv of the device SDK: looked for pkg-config\'s kiv (kiv.pc) and for '
         f'libkiv.so and {SONAME} on the linker\'s path. Point the build at the SDK with '
         '-Dsdk=FOLDER, with a kiv.pc on pkg-config\'s path (-Dpkg_config_path=FOLDER, or a '
         'sysroot\'s in the cross file), or with the linker\'s path (-Dc_link_args=-LFOLDER '
         '-Dcpp_link_args=-LFOLDER, or a sysroot)')


if __name__ == '__main__':
    arguments = sys.argv[1:]
    if len(arguments) >= 4 and arguments[0] == 'sdk':
        main_sdk(arguments[1], arguments[2], arguments[3:])
    elif len(arguments) >= 3 and arguments[0] == 'linked':
        main_linked(arguments[1], arguments[2:])
    elif len(arguments) >= 4 and arguments[0] == 'library':
        check_library(arguments[1], arguments[2], arguments[3:])
    else:
        sys.exit(__doc__.split('\n\n')[1])
