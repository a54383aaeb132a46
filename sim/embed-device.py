#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Turns a device file into a C source file that defines its text as the
string sim_default_device, after checking that it is JSON."""
import json
import sys


def c_literal(line):
    """One line of bytes as a C string literal: printable ASCII as it is,
    every other byte as an octal escape."""
    chars = []
    for byte in line:
        char = chr(byte)
        if char in '"\\':
            chars.append('\\' + char)
        elif 32 <= byte < 127:
            chars.append(char)
        else:
            chars.append('\\%03o' % byte)
    return '"%s"' % ''.join(chars)


def main(source, target):
    with open(source, 'rb') as f:
        data = f.read()
    json.loads(data)
    literals = [c_literal(line) for line in data.splitlines(keepends=True)] or ['""']
    with open(target, 'w', encoding='ascii') as f:
        f.write('/* Made from the device file %s at build time. */\n'
                % source.replace('\\', '/').rsplit('/', 1)[-1])
        f.write('const char sim_default_device[] =\n  %s;\n' % '\n  '.join(literals))


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
