#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Finds the video library and its header in a device SDK's folder.

Usage: find-sdk.py SDK MULTIARCH

Prints three lines: the SDK's kiv.h (empty when it ships none), its library,
libkiv.so or else libkiv.so.1, and the folders where the header was looked
for. When the SDK has a kiv.pc, its libdir and includedir say where they
are, with the SDK's folder as its prefix: a kiv.pc names the prefix that the
SDK was built for, which is seldom where it lies on the build machine.
Without one, the library is in lib/ (or lib/MULTIARCH/) and the header in
include/ or include/kiv/.

The SDK's folder is a closed world: an absolute path in kiv.pc is taken
inside it, as pkg-config's sysroot does (/usr/lib is SDK/usr/lib), and
nothing outside it is used, not even through a symbolic link.
"""
import os
import re
import sys


def fail(message):
    """Ends with one line for meson to show."""
    sys.exit(message.replace('\n', ' '))


def pc_variables(path, sdk):
    """The variables of a pkg-config file, expanded, with the SDK's folder as
    prefix and ${pcfiledir} the file's own folder."""
    given = {'pcfiledir': os.path.dirname(path)}
    try:
        with open(path, encoding='utf-8') as pc:
            lines = pc.read().splitlines()
    except (OSError, UnicodeDecodeError) as error:
        fail(f'Cannot read the SDK\'s {path}: {error}')
    for line in lines:
        match = re.match(r'\s*([A-Za-z0-9_.]+)\s*=(.*)$', line)
        if match and match.group(1) != 'pcfiledir':
            given[match.group(1)] = match.group(2).strip()

    variables = {'pcfiledir': given['pcfiledir'], 'prefix': sdk}

    def expand(name, depth=0):
        if name in variables:
            return variables[name]
        if name not in given or depth > 64:
            return ''
        value = re.sub(r'\$\{([A-Za-z0-9_.]+)\}',
                       lambda ref: expand(ref.group(1), depth + 1), given[name])
        variables[name] = value
        return value

    return {name: expand(name) for name in ('libdir', 'includedir')}, given.get('prefix', '')


def folders_of(sdk, path, built_prefix):
    """Where a folder that kiv.pc names lies in the SDK: a path that spells
    out the prefix the file was written for stands for the same path below
    the SDK's folder, and any absolute path is also taken inside the SDK as
    in a sysroot. None when the path leaves the SDK."""
    folders = []
    built_prefix = built_prefix.rstrip('/')
    if built_prefix.startswith('/') and (path + '/').startswith(built_prefix + '/'):
        folders.append(sdk + path[len(built_prefix):])
    if not (path + os.sep).startswith(sdk + os.sep):
        path = sdk + os.sep + path.lstrip(os.sep)
    folders.append(path)
    folders = [os.path.normpath(folder) for folder in folders]
    if any(not (folder + os.sep).startswith(sdk + os.sep) for folder in folders):
        return None
    return folders


def is_inside(real_sdk, path):
    real = os.path.realpath(path)
    return real.startswith(real_sdk + os.sep)


def first_file(real_sdk, candidates):
    return next((path for path in candidates
                 if os.path.isfile(path) and is_inside(real_sdk, path)), '')


def main(sdk, multiarch):
    if '\n' in sdk or '\r' in sdk:
        fail('The SDK\'s path holds a line break: ' + repr(sdk))
    sdk = os.path.normpath(os.path.abspath(sdk))
    real_sdk = os.path.realpath(sdk)
    if not os.path.isdir(sdk):
        fail('The SDK ' + sdk + ' is not a folder')
    lib_dirs = [os.path.join(sdk, 'lib', multiarch), os.path.join(sdk, 'lib')]
    pc_dirs = [os.path.join(d, 'pkgconfig') for d in lib_dirs]
    pc_dirs.append(os.path.join(sdk, 'share', 'pkgconfig'))
    include_dirs = [os.path.join(sdk, 'include')]

    pc = first_file(real_sdk, (os.path.join(d, 'kiv.pc') for d in pc_dirs))
    if pc:
        variables, built_prefix = pc_variables(pc, sdk)
        for name, dirs in (('libdir', lib_dirs), ('includedir', include_dirs)):
            if not variables[name]:
                continue
            folders = folders_of(sdk, variables[name], built_prefix)
            if folders is None:
                fail(f'The {name} of {pc} leaves the SDK\'s folder: {variables[name]}')
            dirs[:0] = folders

    header_dirs = [os.path.join(d, *sub) for d in include_dirs for sub in ([], ['kiv'])]
    header = first_file(real_sdk, (os.path.join(d, 'kiv.h') for d in header_dirs))
    library = first_file(real_sdk, (os.path.join(d, name)
                                    for name in ('libkiv.so', 'libkiv.so.1') for d in lib_dirs))
    if not library:
        fail('No libkiv.so or libkiv.so.1 in the SDK ' + sdk + ' (looked in '
             + ', '.join(lib_dirs) + ')')
    print(header)
    print(library)
    print(', '.join(header_dirs))


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit(__doc__.split('\n\n')[1])
    main(sys.argv[1], sys.argv[2])
