#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Finds and checks the device SDK's video library and its header, where
meson and pkg-config cannot (each function says why).

Usage: find-sdk.py sdk SDK WORK CC [ARGS...]
       find-sdk.py pc PC-FILE SYSROOT WORK CC [ARGS...]
       find-sdk.py linked PC-FOLDERS WORK CC [ARGS...]

CC [ARGS...] is the build's C compiler with its compile and link flags;
WORK a folder of the build tree for the probes and pkg-config's stand-ins.

"sdk" reads the SDK's folder, an absolute path: its libkiv .pc file,
whatever its name, is the one whose own Libs link libkiv, read with its
prefix moved to the folder that holds its lib/ or share/ and the SDK as its
sysroot; without one, lib/ and include/ (also below usr/) are searched.
"pc" reads the kiv.pc that meson's pkg-config found, in the sysroot given
('' for none). "linked" takes the libkiv that the linker finds on its path;
PC-FOLDERS (parted by ':') are searched for a libkiv .pc file of another
name when there is none. Each prints lines of a word, a tab and a value:
"library", "header" and "places" (sdk only), "pc", "hint", and as many
"compile_arg", "link_arg", "requires" and "requires_private" (a package
name, a tab and its version constraint, as ">=2.44") as there are.

What an SDK holds is outside input, checked before it is used: the .pc
file's package names are plain names, its flags pass an allow-list and
every folder that it names lies inside the SDK (or the sysroot), also
through symbolic links; the library is for the build's machine and float
ABI, and its SONAME is libkiv.so.1, the name that the camera's loader
looks for. Every refusal is one line.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys

SONAME = 'libkiv.so.1'
LIBRARY_NAMES = ('libkiv.so', SONAME)
LINK_NAMES = ('-lkiv', '-l:libkiv.so', '-l:' + SONAME)
# readelf's machine names, as people call them.
MACHINES = {'Advanced Micro Devices X86-64': 'x86-64', 'Intel 80386': 'x86'}
PACKAGE_NAME = re.compile(r'[A-Za-z0-9+._-]+')
LIBRARY_NAME = re.compile(r':?[A-Za-z0-9+._-]+')
FOLDER_FLAGS = ('-I', '-isystem', '-idirafter', '-iquote', '-L')
LIBRARY_FILE = re.compile(r'lib[^/]*\.(so(\.[0-9]+)*|a)')
HOW_TO_CROSS = ('to build for the camera, source the SDK\'s environment script or give '
                'its cross file with --cross-file, in a new build folder')


def fail(message):
    """Ends with one line for meson to show."""
    sys.exit(' '.join(message.splitlines()))


def run(command, environment=None, **kwargs):
    """Runs a program in the C locale, whose messages are the ones parsed
    here (the linker's are translated)."""
    environment = dict(os.environ if environment is None else environment, LC_ALL='C')
    try:
        # A path that is not UTF-8 is read as os's functions read it, and
        # refused where it would be printed.
        return subprocess.run(command, capture_output=True, text=True, check=False,
                              errors='surrogateescape', env=environment, **kwargs)
    except OSError as error:
        fail(f'Cannot run {command[0]}: {error.strerror}')


# The ELF files, as readelf (which reads every machine's) shows them: the
# float ABI is in no linker's words, which takes a library of the other ABI
# without one.

def read_elf(path):
    """(identity, SONAME) of an ELF file, or None when it is none. The
    identity is (class, byte order, machine, ARM float ABI); the SONAME, None
    when there is none, is read from the dynamic segment, as the loader reads
    it (a stripped library may have no section headers)."""
    try:
        with open(path, 'rb') as elf:
            if elf.read(4) != b'\x7fELF':
                return None
    except OSError as error:
        fail(f'Cannot read {path}: {error.strerror}')
    result = run(['readelf', '--file-header', '--dynamic', '--use-dynamic', '--wide', path])
    fields = dict(re.findall(r'^ *(Class|Data|Machine|Flags): *(.*)$', result.stdout, re.M))
    if result.returncode != 0 or result.stderr or len(fields) < 4:
        fail(f'{path} is cut short or damaged: readelf says '
             + ' '.join(result.stderr.split()[:24]))
    soname = re.search(r'\(SONAME\) +Library soname: \[(.*)\]', result.stdout)
    float_abi = re.search(r'(hard|soft)-float ABI', fields['Flags'])
    return ((fields['Class'], fields['Data'].endswith('big endian'), fields['Machine'],
             float_abi and float_abi.group(0)), soname and soname.group(1))


def machine_name(identity):
    elf_class, big_endian, machine, _ = identity
    return (f'{elf_class[3:]}-bit {MACHINES.get(machine, machine)}'
            + (', big-endian' if big_endian else ''))


def build_identity(work, cc):
    """The machine and float ABI of the build, from a shared object that it
    links: the linker writes the float ABI, an object file has none."""
    os.makedirs(work, exist_ok=True)
    probe = os.path.join(work, 'machine-probe.so')
    result = run(cc + ['-shared', '-nostdlib', '-x', 'c', '-o', probe, '-'],
                 input='int kiv_machine_probe;\n')
    elf = read_elf(probe) if result.returncode == 0 else None
    if elf is None:
        fail('The C compiler does not link an ELF shared object: ' + result.stderr.strip())
    return elf[0]


def check_library(path, work, cc, hint=''):
    """Refuses a library that the camera cannot load as the tool needs it."""
    elf = read_elf(path)
    if elf is None:
        fail(f'The SDK\'s library {path} is not an ELF file{hint}')
    (identity, soname), build = elf, build_identity(work, cc)
    if identity[:3] != build[:3]:
        fail(f'The SDK\'s library {path} is for {machine_name(identity)}, and this build is '
             f'for {machine_name(build)}: {HOW_TO_CROSS}{hint}')
    if None not in (identity[3], build[3]) and identity[3] != build[3]:
        fail(f'The SDK\'s library {path} is built for the {identity[3]}, and this build is '
             f'for the {build[3]}, whose loader does not load it: give the SDK of the '
             f'camera\'s ABI, or its compiler\'s float ABI flags{hint}')
    if soname is None:
        fail(f'The SDK\'s library {path} has no SONAME: the tool would need it by this '
             f'machine\'s path, not as {SONAME}')
    if soname != SONAME:
        fail(f'The SDK\'s library {path} has the SONAME {soname}: the tool would need '
             f'{soname}, not the camera\'s {SONAME}')


# The SDK's folder, a closed world.

class Sdk:
    def __init__(self, folder, hint=''):
        self.folder, self.hint = folder, hint
        self.real = os.path.realpath(folder)
        # What was found but not taken, for the message when nothing is.
        self.notes = []

    def holds(self, path):
        path = os.path.normpath(path)
        return (path + os.sep).startswith(self.folder + os.sep) and \
            (os.path.realpath(path) + os.sep).startswith(self.real + os.sep)

    def first_file(self, candidates, accept=os.path.isfile):
        """The first candidate that exists inside the folder and that
        accept takes; the others are noted."""
        for path in dict.fromkeys(candidates):
            if os.path.islink(path) and not os.path.exists(path):
                self.notes.append(f'{path} is a symbolic link to {os.readlink(path)}, '
                                  'which does not exist')
            elif not os.path.isfile(path):
                continue
            elif not self.holds(path):
                self.notes.append(f'{path} is a symbolic link that leads out of the SDK\'s '
                                  f'folder (to {os.path.realpath(path)})')
            elif accept(path):
                return path
        return ''

    def note(self):
        return ''.join('; ' + note for note in self.notes[:2]) + self.hint


def is_shared_library(path):
    """An ELF file: a libkiv.so that is a linker script stands aside for
    libkiv.so.1 beside it."""
    if read_elf(path) is not None:
        return True
    with open(path, 'rb') as script:
        return not script.read(64).lstrip().startswith((b'/*', b'INPUT', b'GROUP', b'OUTPUT'))


def stand_in(stubs, name, constraint):
    """An empty .pc file for a required package that the SDK does not have:
    pkg-config, which refuses a file whose requirements it does not find,
    then reads the SDK's own files whole, and meson takes the package from
    the build's pkg-config."""
    operator, version = (constraint.split() + ['', ''])[:2]
    version = {'>': version + '.1', '!=': version + '.1', '<': '0'}.get(operator, version or '0')
    os.makedirs(stubs, exist_ok=True)
    with open(os.path.join(stubs, name + '.pc'), 'w', encoding='utf-8') as stub:
        stub.write(f'Name: {name}\nDescription: provided by the build\nVersion: {version}\n')


class PcFile:
    """A .pc file of the SDK as pkg-config reads it: with the SDK's .pc
    files alone (the build's pkg-config provides the rest), on the SDK
    as its sysroot, and with its prefix moved where pkg-config's
    --define-prefix misses it (a lib/MULTIARCH/pkgconfig folder). Meson
    1.0 can move no .pc file's prefix and shows no dependency's flags, which
    must be checked."""

    def __init__(self, sdk, path, folders, work, sysroot, prefix):
        self.sdk, self.path, self.sysroot = sdk, path, sysroot
        self.stubs = os.path.join(work, 'pc-stubs', os.path.basename(path))
        self.folders = folders + [self.stubs]
        self.name = os.path.basename(path)[:-3]
        self.prefix = ['--define-variable=prefix=' + prefix] if prefix else []
        self.requires = {}

    def query(self, args, name=None):
        environment = {key: value for key, value in os.environ.items()
                       if not key.startswith('PKG_CONFIG')}
        environment['PKG_CONFIG_LIBDIR'] = os.pathsep.join(self.folders)
        if self.sysroot:
            environment['PKG_CONFIG_SYSROOT_DIR'] = self.sysroot
        result = run(['pkg-config', '--print-errors', '--keep-system-cflags',
                      '--keep-system-libs'] + self.prefix + args + [name or self.name],
                     environment)
        return result.returncode == 0, result.stdout, ' '.join(result.stderr.split())

    def read(self):
        """Reads the packages that it requires, with stand-ins for those
        outside its folder; False when pkg-config cannot read it."""
        for kind in ('requires', 'requires_private'):
            ok, text, error = self.query(['--maximum-traverse-depth=1',
                                          '--print-' + kind.replace('_', '-')])
            if not ok:
                self.error = f'pkg-config does not read the SDK\'s {self.path}: {error}'
                return False
            for line in text.splitlines():
                name, _, constraint = line.strip().partition(' ')
                if not PACKAGE_NAME.fullmatch(name):
                    fail(f'The SDK\'s {self.path} requires "{name}", which is no package name')
                if not self.query(['--exists', '--maximum-traverse-depth=1'], name)[0]:
                    stand_in(self.stubs, name, constraint)
                    self.requires[name] = (kind, constraint.replace(' ', '') or '>=0')
        return True

    def flags(self, args):
        ok, text, error = self.query(args)
        if not ok:
            fail(f'pkg-config does not read the SDK\'s {self.path}: {error}')
        return shlex.split(text)

    def links_libkiv(self):
        return any(links_libkiv(arg) for arg in self.flags(['--maximum-traverse-depth=2',
                                                             '--libs']))


def links_libkiv(arg):
    return arg in LINK_NAMES or os.path.basename(arg).startswith('libkiv.so')


def flag_pairs(args, refused):
    """[(flag, value)] of the flags that the allow-list holds; the others
    are added to refused."""
    pairs, index = [], 0
    while index < len(args):
        arg, index = args[index], index + 1
        flag = next((f for f in FOLDER_FLAGS + ('-D', '-U', '-l') if arg.startswith(f)), '')
        value = arg[len(flag):]
        if arg == flag and index < len(args):
            value, index = args[index], index + 1
        if arg == '-pthread' or flag in ('-D', '-U') and value or \
                flag == '-l' and LIBRARY_NAME.fullmatch(value):
            pairs.append((flag, value) if flag else (arg, ''))
        elif flag in FOLDER_FLAGS or os.path.isabs(arg) and \
                LIBRARY_FILE.fullmatch(os.path.basename(arg)):
            pairs.append((flag, os.path.normpath(value)))
        else:
            refused.append(arg if arg.endswith(value) else arg + ' ' + value)
    return pairs


def checked_flags(pc, cflags, libs, advice):
    """The .pc file's Cflags and Libs as (flag, value) pairs. All flags that
    the allow-list does not hold are refused (one of the linker, of the
    compiler's programs or of its input would reach the camera's image
    unseen), then a folder or file outside the SDK."""
    refused = []
    pairs = flag_pairs(cflags, refused), flag_pairs(libs, refused)
    if refused:
        fail(f'The SDK\'s {pc.path} gives {" ".join(refused)}, which the build takes from no '
             'SDK: its Cflags may hold -I, -isystem, -idirafter, -iquote, -D, -U and '
             '-pthread, its Libs -L, -l and library files')
    for flag, value in pairs[0] + pairs[1]:
        if flag in FOLDER_FLAGS + ('',) and not (os.path.isabs(value) and pc.sdk.holds(value)):
            fail(f'The SDK\'s {pc.path} names {flag}{value}, which leaves the SDK\'s folder '
                 f'{pc.sdk.folder}{advice}')
    return pairs


def pc_prefix(pc, multiarch):
    """The folder that holds the lib/ (or lib/MULTIARCH/, share/) of the
    folder where the .pc file lies."""
    folder = os.path.dirname(pc)
    for expected in ('pkgconfig', multiarch):
        if expected and os.path.basename(folder) == expected:
            folder = os.path.dirname(folder)
    if os.path.basename(folder) in ('lib', 'lib32', 'lib64', 'share'):
        folder = os.path.dirname(folder)
    return folder


def find_pc(sdk, pc_dirs, work, multiarch):
    """The SDK's .pc file whose own Libs link libkiv, or None; refuses two
    files (one file reached through two folder names is one). pkg-config
    and meson find a package by its name only, and vendors name theirs."""
    found = {}
    for folder in pc_dirs:
        try:
            names = sorted(os.listdir(folder))
        except OSError:
            continue
        for name in names:
            path = os.path.join(folder, name)
            if not name.endswith('.pc') or not sdk.first_file([path]):
                continue
            pc = PcFile(sdk, path, pc_dirs, work, sdk.folder, pc_prefix(path, multiarch))
            # Another package's .pc file that pkg-config cannot read does
            # not stop the build; it is named when libkiv is not found.
            if not pc.read():
                sdk.notes.append(pc.error)
            elif pc.links_libkiv():
                found.setdefault(os.path.realpath(path), pc)
    if len(found) > 1:
        first, second = list(found.values())[:2]
        fail(f'The SDK has two pkg-config files of libkiv, {first.path} and {second.path}: '
             'give a folder that holds one')
    return next(iter(found.values()), None)


def find_library(sdk, candidates, looked, source):
    library = sdk.first_file(candidates, is_shared_library)
    if library:
        return library
    static = [os.path.join(d, 'libkiv.a') for d in looked
              if os.path.isfile(os.path.join(d, 'libkiv.a'))]
    if static:
        fail(f'The SDK {sdk.folder} has the static {static[0]} alone: the tool links the shared '
             f'{SONAME} that the camera loads, which the SDK must hold' + sdk.note())
    fail(f'No libkiv.so or {SONAME} in the SDK {sdk.folder}: looked in '
         f'{", ".join(looked) or "no folder"}{source}' + sdk.note())


def read_pc(pc, multiarch, advice, header_dirs=()):
    """Checks the .pc file's flags and finds the library that it links:
    the lines to print, and the header's folders that it names first."""
    cflags, libs = checked_flags(pc, pc.flags(['--cflags']), pc.flags(['--libs']), advice)
    lib_dirs = [value for flag, value in libs if flag == '-L']
    named = [value for flag, value in libs if not flag and links_libkiv(value)]
    # A vendor's .pc often names folders of the machine it was made on,
    # which are not in the SDK; the SDK's usual folders hold the files then.
    lib_dirs += [d for d in usual_lib_dirs(pc.sdk.folder, multiarch) if d not in lib_dirs]
    library = find_library(pc.sdk, named + [os.path.join(d, n) for d in lib_dirs
                                            for n in LIBRARY_NAMES],
                           lib_dirs, f' (the -L folders of {pc.path} first)')
    lines = [('pc', pc.path), ('library', library)]
    lines += [('compile_arg', flag + value) for flag, value in cflags]
    # The library by its path: -lkiv misses an SDK that has libkiv.so.1
    # alone, and the path is the file that is checked.
    lines += [('link_arg', library if links_libkiv(flag + value) else flag + value)
              for flag, value in libs]
    lines += [(kind, name + '\t' + constraint) for name, (kind, constraint)
              in pc.requires.items()]
    include_dirs = [value for flag, value in cflags if flag in FOLDER_FLAGS[:4]]
    return lines, include_dirs + list(header_dirs)


def usual_lib_dirs(folder, multiarch):
    """The library folders of a bare SDK or a sysroot, each once, however
    many names it has (a lib64 -> lib link, a merged lib -> usr/lib)."""
    folders = {}
    for base in (folder, os.path.join(folder, 'usr')):
        for lib in ([os.path.join('lib', multiarch)] if multiarch else []) + ['lib64', 'lib']:
            if os.path.isdir(os.path.join(base, lib)):
                folders.setdefault(os.path.realpath(os.path.join(base, lib)),
                                   os.path.join(base, lib))
    return list(folders.values())


def sysroot_hint(folder):
    """A whole sysroot given as -Dsdk builds with a cross file of its own."""
    if os.path.isfile(os.path.join(folder, 'usr', 'include', 'stdio.h')):
        return (f'; {folder} is a whole sysroot: build with a cross file made from '
                'cross/armhf-sdk.ini or cross/aarch64-sdk.ini, without -Dsdk')
    return ''


def main_sdk(folder, work, cc):
    if any(c in folder for c in '\n\r\t'):
        fail('The SDK\'s path holds a tab or a line break: ' + repr(folder))
    if not os.path.isabs(folder):
        # Meson runs this again at each regeneration of the build, from
        # elsewhere, and shows no build file the folder that setup ran in:
        # meson's own (this program's parent's) names the path to give.
        try:
            absolute = os.path.join(os.readlink(f'/proc/{os.getppid()}/cwd'), folder)
        except OSError:
            absolute = '"$PWD"/' + folder
        fail(f'-Dsdk={folder} is a relative path, which a regeneration of the build would take '
             f'from another folder: give it as an absolute path, '
             f'-Dsdk={os.path.normpath(absolute)}')
    folder = os.path.normpath(folder)
    if not os.path.isdir(folder):
        fail('The SDK ' + folder + ' is not a folder')
    sdk = Sdk(folder, sysroot_hint(folder))
    shutil.rmtree(os.path.join(work, 'pc-stubs'), ignore_errors=True)
    multiarch = run(cc + ['-print-multiarch']).stdout.strip()
    lib_dirs = usual_lib_dirs(folder, multiarch)
    pc_dirs = [os.path.join(d, 'pkgconfig') for d in lib_dirs]
    pc_dirs += [os.path.join(base, 'share', 'pkgconfig') for base in (folder, folder + '/usr')]
    include_dirs = [os.path.join(base, 'include') for base in (folder, folder + '/usr')]
    pc = find_pc(sdk, [d for d in pc_dirs if os.path.isdir(d)], work, multiarch)
    if pc:
        lines, include_dirs = read_pc(pc, multiarch, sdk.hint, include_dirs)
    else:
        library = find_library(sdk, [os.path.join(d, n) for d in lib_dirs
                                     for n in LIBRARY_NAMES], lib_dirs, '')
        lines = [('library', library), ('link_arg', library)]
    header_dirs = [os.path.join(d, *sub) for d in include_dirs for sub in ([], ['kiv'])]
    notes, sdk.notes = sdk.notes, []
    header = sdk.first_file(os.path.join(d, 'kiv.h') for d in header_dirs)
    if not header and sdk.notes:
        fail(f'No kiv.h in the SDK {folder}' + sdk.note())
    sdk.notes = notes
    check_library(dict(lines)['library'], work, cc, sdk.hint)
    if header:
        # The header's folder, and the one above a kiv/ folder, whose
        # headers include each other as <kiv/...>.
        header_folder = os.path.dirname(header)
        lines = [('compile_arg', '-I' + header_folder)] + (
            [('compile_arg', '-I' + os.path.dirname(header_folder))]
            if os.path.basename(header_folder) == 'kiv' else []) + lines
    print_lines([('hint', sdk.hint)] + lines + [('header', header),
                                                ('places', ', '.join(header_dirs))])


def main_pc(path, sysroot, work, cc):
    """kiv.pc as meson's pkg-config found it: in the sysroot, or in the
    folder that holds its lib/ (or share/), which must hold all it names."""
    sysroot = sysroot or os.environ.get('PKG_CONFIG_SYSROOT_DIR', '')
    multiarch = run(cc + ['-print-multiarch']).stdout.strip()
    folder = os.path.normpath(sysroot) if sysroot else pc_prefix(path, multiarch)
    shutil.rmtree(os.path.join(work, 'pc-stubs'), ignore_errors=True)
    pc = PcFile(Sdk(folder), path, [os.path.dirname(path)], work, sysroot, '')
    if not pc.read():
        fail(pc.error)
    advice = '' if sysroot else (': is the .pc file relocatable? Give the SDK\'s folder as '
                                 '-Dsdk=FOLDER instead')
    lines = read_pc(pc, multiarch, advice)[0]
    check_library(dict(lines)['library'], work, cc)
    print_lines(lines)


def other_pc_files(folders):
    """The .pc files of these folders that link libkiv under another name
    than kiv.pc, which meson's dependency ('kiv') does not find."""
    found = []
    for folder in filter(None, folders):
        try:
            names = sorted(n for n in os.listdir(folder) if n.endswith('.pc') and n != 'kiv.pc')
        except OSError:
            continue
        for name in names:
            try:
                with open(os.path.join(folder, name), encoding='utf-8', errors='replace') as pc:
                    text = pc.read()
            except OSError:
                continue
            if re.search(r'^Libs:.*(-lkiv\b|-l:libkiv|/libkiv\.so)', text, re.MULTILINE):
                found.append(os.path.join(folder, name))
    return found


def main_linked(pc_folders, work, cc):
    """The libkiv that the linker takes, as it says with --trace: meson's
    find_library shows no path to check, and misses libkiv.so.1 alone."""
    os.makedirs(work, exist_ok=True)
    probe = os.path.join(work, 'link-probe.c')
    with open(probe, 'w', encoding='utf-8') as source:
        source.write('int main (void) { return 0; }\n')
    incompatible = []
    for library in LINK_NAMES[::2]:
        # A shared object: libkiv's own libraries need not be found here.
        result = run(cc + ['-shared', '-o', os.path.join(work, 'link-probe.so'), probe,
                           '-Wl,--trace', library])
        for line in result.stdout.splitlines():
            match = re.search(r'(/\S*/libkiv\.so[^\s)]*)', line)
            if result.returncode == 0 and match:
                check_library(match.group(1), work, cc)
                print_lines([('library', match.group(1)), ('link_arg', match.group(1))])
                return
        # A linker that reads the other machine's files skips them; one that
        # does not, fails on them.
        incompatible += re.findall(r'skipping incompatible (\S*/libkiv\S*) when searching'
                                   r'|(\S*/libkiv[^\s:]*): file not recognized', result.stderr)
    if incompatible:
        check_library(''.join(incompatible[0]), work, cc)
    folders = pc_folders.split(':') + os.environ.get('PKG_CONFIG_PATH', '').split(':')
    others = other_pc_files(dict.fromkeys(folders))
    if others:
        fail(f'No kiv.pc on pkg-config\'s path, but {others[0]} links libkiv: give its SDK as '
             f'-Dsdk={pc_prefix(others[0], "")}, which reads a libkiv .pc file of any name')
    fail('No libkiv of the device SDK: looked for pkg-config\'s kiv (kiv.pc) and for '
         f'libkiv.so and {SONAME} on the linker\'s path. Source the SDK\'s environment script '
         'in this shell, or point the build at the SDK with -Dsdk=FOLDER, with a kiv.pc on '
         'pkg-config\'s path (-Dpkg_config_path=FOLDER, or a sysroot\'s in the cross file), '
         'or with the linker\'s path (-Dc_link_args=-LFOLDER -Dcpp_link_args=-LFOLDER, or a '
         'sysroot)')


def print_lines(lines):
    for word, value in lines:
        if '\n' in value or (not word.startswith('requires') and '\t' in value):
            fail(f'A path or flag of the SDK holds a tab or a line break: {value!r}')
        try:
            value.encode('utf-8')
        except UnicodeEncodeError:
            fail(f'A path or flag of the SDK is not UTF-8: {value!r}')
        print(word + '\t' + value)


if __name__ == '__main__':
    arguments = sys.argv[1:]
    if len(arguments) >= 4 and arguments[0] == 'sdk':
        main_sdk(arguments[1], arguments[2], arguments[3:])
    elif len(arguments) >= 5 and arguments[0] == 'pc':
        main_pc(arguments[1], arguments[2], arguments[3], arguments[4:])
    elif len(arguments) >= 4 and arguments[0] == 'linked':
        main_linked(arguments[1], arguments[2], arguments[3:])
    else:
        sys.exit(__doc__.split('\n\n')[1])
