#!/usr/bin/env python3
"""Reads the built Setup.exe and checks what Windows will see of it.

The PE headers (32-bit x86, a GUI program, no exports), the imports (system
DLLs only; IsWow64Process looked up at run time, never imported) and the
resources: the manifest's execution level, strings 128 and 57344, the version
block and icon group 128 with the images it points at.

Usage: check_setup_pe.py PATH/TO/Setup.exe     exit 0 when all checks hold
"""
import struct
import sys
import xml.etree.ElementTree as ET

RT_ICON, RT_STRING, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 6, 14, 16, 24
SYSTEM_DLLS = {'kernel32.dll', 'user32.dll', 'shell32.dll', 'msvcrt.dll',
               'advapi32.dll', 'ntdll.dll'}


class Pe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b'MZ':
            raise ValueError('no MZ header')
        pe = struct.unpack_from('<I', data, 0x3C)[0]
        if data[pe:pe + 4] != b'PE\0\0':
            raise ValueError('no PE signature')
        (self.machine, nsections, _, _, _, opt_size,
         self.characteristics) = struct.unpack_from('<HHIIIHH', data, pe + 4)
        opt = pe + 24
        self.magic = struct.unpack_from('<H', data, opt)[0]
        if self.magic != 0x10B:
            raise ValueError('not a PE32 image (magic %#x)' % self.magic)
        self.subsystem = struct.unpack_from('<H', data, opt + 68)[0]
        ndirs = struct.unpack_from('<I', data, opt + 92)[0]
        self.dirs = [struct.unpack_from('<II', data, opt + 96 + 8 * i) for i in range(ndirs)]
        self.sections = []
        sec = opt + opt_size
        for i in range(nsections):
            name, vsize, va, rawsize, rawptr = struct.unpack_from('<8sIIII', data, sec + 40 * i)
            self.sections.append((va, max(vsize, rawsize), rawptr, rawsize))

    def offset(self, rva):
        for va, size, rawptr, rawsize in self.sections:
            if va <= rva < va + size:
                if rva - va >= rawsize:
                    raise ValueError('RVA %#x lies in uninitialised data' % rva)
                return rawptr + rva - va
        raise ValueError('RVA %#x outside every section' % rva)

    def cstr(self, rva):
        off = self.offset(rva)
        return self.data[off:self.data.index(b'\0', off)].decode('ascii')

    def directory(self, index):
        return self.dirs[index] if index < len(self.dirs) else (0, 0)

    def imports(self):
        """{dll name (lower case): set of imported names or #ordinals}"""
        rva, size = self.directory(1)
        result = {}
        if not rva:
            return result
        off = self.offset(rva)
        while True:
            lookup, _, _, name_rva, thunk = struct.unpack_from('<IIIII', self.data, off)
            if not (lookup or name_rva or thunk):
                break
            names = set()
            entry = self.offset(lookup or thunk)
            while True:
                value = struct.unpack_from('<I', self.data, entry)[0]
                if not value:
                    break
                if value & 0x80000000:
                    names.add('#%d' % (value & 0xFFFF))
                else:
                    names.add(self.cstr(value + 2))
                entry += 4
            result.setdefault(self.cstr(name_rva).lower(), set()).update(names)
            off += 20
        return result

    def resources(self):
        """{(type, id, language): bytes}; named entries keep their name."""
        rva, _ = self.directory(2)
        result = {}
        if not rva:
            return result
        base = self.offset(rva)

        def entries(dir_off):
            named, ids = struct.unpack_from('<HH', self.data, dir_off + 12)
            for i in range(named + ids):
                ident, target = struct.unpack_from('<II', self.data, dir_off + 16 + 8 * i)
                if ident & 0x80000000:
                    noff = base + (ident & 0x7FFFFFFF)
                    n = struct.unpack_from('<H', self.data, noff)[0]
                    ident = self.data[noff + 2:noff + 2 + 2 * n].decode('utf-16-le')
                yield ident, target

        for rtype, t in entries(base):
            for rid, n in entries(base + (t & 0x7FFFFFFF)):
                for lang, leaf in entries(base + (n & 0x7FFFFFFF)):
                    if leaf & 0x80000000:
                        raise ValueError('resource tree deeper than three levels')
                    data_rva, size = struct.unpack_from('<II', self.data, base + leaf)
                    off = self.offset(data_rva)
                    result[(rtype, rid, lang)] = self.data[off:off + size]
        return result


def one_resource(resources, rtype, rid):
    found = [v for (t, i, _), v in resources.items() if t == rtype and i == rid]
    return found[0] if len(found) == 1 else None, len(found)


def string_resource(resources, sid):
    block, count = one_resource(resources, RT_STRING, sid // 16 + 1)
    if block is None:
        return None
    off = 0
    for index in range(16):
        n = struct.unpack_from('<H', block, off)[0]
        text = block[off + 2:off + 2 + 2 * n].decode('utf-16-le')
        if index == sid % 16:
            return text
        off += 2 + 2 * n
    return None


def version_tree(data, off=0):
    """One VS_VERSIONINFO-style block: (key, value bytes, children)."""
    length, value_len, vtype = struct.unpack_from('<HHH', data, off)
    end = off + length
    p = off + 6
    key_end = p
    while data[key_end:key_end + 2] != b'\0\0':
        key_end += 2
    key = data[p:key_end].decode('utf-16-le')
    p = (key_end + 2 + 3) & ~3
    value_bytes = value_len * 2 if vtype == 1 else value_len
    value = data[p:p + value_bytes]
    p = (p + value_bytes + 3) & ~3
    children = []
    while p < end:
        child, child_end = version_tree(data, p)
        children.append(child)
        p = (child_end + 3) & ~3
    return (key, value, children), end


def version_strings(root):
    strings = {}
    for key, _, tables in root[2]:
        if key == 'StringFileInfo':
            for _, _, entries in tables:
                for name, value, _ in entries:
                    strings[name] = value.decode('utf-16-le').rstrip('\0')
    return strings


def check(path):
    failures = []

    def expect(condition, message):
        print(('ok    ' if condition else 'FAIL  ') + message)
        if not condition:
            failures.append(message)

    with open(path, 'rb') as f:
        pe = Pe(f.read())

    expect(pe.machine == 0x14C, 'machine is 32-bit x86 (%#x)' % pe.machine)
    expect(not pe.characteristics & 0x2000, 'a program, not a DLL')
    expect(pe.subsystem == 2, 'Windows GUI subsystem (%d)' % pe.subsystem)
    expect(pe.directory(0) == (0, 0), 'no export table')

    imports = pe.imports()
    print('      imports: ' + ', '.join(sorted(imports)))
    expect(set(imports) <= SYSTEM_DLLS, 'imports system DLLs only')
    everything = set().union(*imports.values()) if imports else set()
    expect('ShellExecuteW' in imports.get('shell32.dll', ()), 'ShellExecuteW from SHELL32')
    expect({'GetModuleFileNameW', 'GetModuleHandleW', 'GetProcAddress', 'GetCurrentProcess'}
           <= imports.get('kernel32.dll', set()),
           'GetModuleFileNameW, GetModuleHandleW, GetProcAddress, GetCurrentProcess from KERNEL32')
    expect('IsWow64Process' not in everything,
           'IsWow64Process is not imported (a system without it must still load Setup.exe)')
    expect(not {'ShellExecuteA', 'GetModuleFileNameA'} & everything, 'no ANSI variants')

    res = pe.resources()

    manifest, count = one_resource(res, RT_MANIFEST, 1)
    expect(count == 1 and len([k for k in res if k[0] == RT_MANIFEST]) == 1,
           'exactly one manifest, id 1')
    if manifest is not None:
        root = ET.fromstring(manifest.lstrip(b'\xef\xbb\xbf'))
        levels = [e for e in root.iter() if e.tag.endswith('}requestedExecutionLevel')]
        expect(len(levels) == 1, 'manifest has one requestedExecutionLevel')
        if levels:
            expect(levels[0].get('level') == 'requireAdministrator',
                   'execution level requireAdministrator (%s)' % levels[0].get('level'))
            expect(levels[0].get('uiAccess') == 'false',
                   'uiAccess false (%s)' % levels[0].get('uiAccess'))

    for sid in (128, 57344):
        text = string_resource(res, sid)
        expect(text == 'Setup', 'string %d is "Setup" (%r)' % (sid, text))

    version, count = one_resource(res, RT_VERSION, 1)
    expect(count == 1, 'one version block, id 1')
    if version is not None:
        root, _ = version_tree(version)
        expect(root[0] == 'VS_VERSION_INFO', 'version block key (%s)' % root[0])
        fixed = struct.unpack_from('<13I', root[1]) if len(root[1]) >= 52 else None
        expect(fixed is not None and fixed[0] == 0xFEEF04BD, 'fixed file info present')
        if fixed:
            file_version = (fixed[2] >> 16, fixed[2] & 0xFFFF, fixed[3] >> 16, fixed[3] & 0xFFFF)
            product_version = (fixed[4] >> 16, fixed[4] & 0xFFFF, fixed[5] >> 16, fixed[5] & 0xFFFF)
            expect(file_version == (1, 0, 0, 1), 'file version 1.0.0.1 %s' % (file_version,))
            expect(product_version == (1, 0, 0, 1), 'product version 1.0.0.1 %s' % (product_version,))
        strings = version_strings(root)
        for name, wanted in (('InternalName', 'Setup.exe'), ('OriginalFilename', 'Setup.exe'),
                             ('FileVersion', '1.0.0.1'), ('ProductVersion', '1.0.0.1')):
            expect(strings.get(name) == wanted, '%s is %s (%r)' % (name, wanted, strings.get(name)))

    group, count = one_resource(res, RT_GROUP_ICON, 128)
    expect(count == 1, 'icon group 128')
    if group is not None:
        _, gtype, n = struct.unpack_from('<HHH', group)
        expect(gtype == 1 and n > 0, 'icon group lists %d image(s)' % n)
        for i in range(n):
            w, h, _, _, _, bits, size, image_id = struct.unpack_from('<BBBBHHIH', group, 6 + 14 * i)
            image, image_count = one_resource(res, RT_ICON, image_id)
            ok = image_count == 1 and len(image) == size
            if ok and image[:4] == struct.pack('<I', 40):
                bw, bh = struct.unpack_from('<ii', image, 4)
                ok = bw == (w or 256) and bh == 2 * (h or 256)
            expect(ok, 'icon image %d: %dx%d, %d bits, %d bytes' % (image_id, w or 256, h or 256, bits, size))

    if failures:
        print('%d check(s) failed' % len(failures))
        return 1
    return 0


if __name__ == '__main__':
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(check(sys.argv[1]))
