#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Finds the video library and its header in a device SDK's folder.

Usage: find-sdk.py SDK MULTIARCH

Prints two lines: the SDK's kiv.h (empty when it ships none) and its
library, libkiv.so or else libkiv.so.1. When the SDK has a kiv.pc, its
libdir and includedir say where they are, with the SDK's folder as its
prefix: a kiv.pc names the prefix that the SDK was built for, which is
seldom where it lies on the build machine. Without one, the library is in
lib/ (or lib/MULTIARCH/) and the header in include/ or include/kiv/.
"""
import os
import re
import sys


def pc_variables(path, prefix):
    """The variables of a pkg-config file, expanded, with prefix given."""
    variables = {'prefix': prefix}
    with open(path, encoding='utf-8') as pc:
        for line in pc:
            match = re.match(r'\s*([A-Za-z0-9_.]+)\s*=(.*)$', line)
            if not match or match.group(1) == 'prefix':
                continue
            value = re.sub(r'\$\{([A-Za-z0-9_.]+)\}',
                           lambda ref: variables.get(ref.group(1), ''),
                           match.group(2).strip())
            variables[match.group(1)] = value
    return variables


def first_file(candidates):
    return next((path for path in candidates if os.path.isfile(path)), '')


def main(sdk, multiarch):
    sdk = os.path.abspath(sdk)
    lib_dirs = [os.path.join(sdk, 'lib', multiarch), os.path.join(sdk, 'lib')]
    pc_dirs = [os.path.join(d, 'pkgconfig') for d in lib_dirs]
    pc_dirs.append(os.path.join(sdk, 'share', 'pkgconfig'))
    include_dirs = [os.path.join(sdk, 'include')]

    pc = first_file(os.path.join(d, 'kiv.pc') for d in pc_dirs)
    if pc:
        variables = pc_variables(pc, sdk)
        lib_dirs = [variables.get('libdir', '')] + lib_dirs
        include_dirs = [variables.get('includedir', '')] + include_dirs

    header = first_file(os.path.join(d, *name) for d in include_dirs
                        for name in (['kiv.h'], ['kiv', 'kiv.h']))
    library = first_file(os.path.join(d, name) for name in ('libkiv.so', 'libkiv.so.1')
                         for d in lib_dirs)
    if not library:
        sys.exit('No libkiv.so or libkiv.so.1 in the SDK ' + sdk + ' (looked in '
                 + ', '.join(d for d in lib_dirs if d) + ')')
    print(header)
    print(library)


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit(__doc__.split('\n\n')[1])
    main(sys.argv[1], sys.argv[2])
