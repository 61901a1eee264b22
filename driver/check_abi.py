#!/usr/bin/env python3
"""Checks the calling conventions of the 32-bit driver DLL on its machine code.

A host built by another compiler calls the driver through its interface tables with the
published conventions: the IUnknown and IClassFactory slots __stdcall (`this` on the stack,
the callee pops it and the arguments), the IASIO methods __thiscall (`this` in ECX, the
callee pops the arguments only). A method that pops a different number of bytes leaves the
host's stack off by that much after every call. So we read each table from the DLL, find
the code each slot points at, and check how many bytes its returns pop, together with the
compiler's own __stdcall decoration of the symbol (name@bytes).

Usage: check_abi.py Plv3ASIO.dll
"""
import re
import subprocess
import sys

OBJDUMP = "i686-w64-mingw32-objdump"

# Slot tables in published order: (method, convention, bytes of arguments besides `this`).
UNKNOWN = [("QueryInterface", "stdcall", 8), ("AddRef", "stdcall", 0), ("Release", "stdcall", 0)]
TABLES = {
    "__ZTV15AsioDirectSound": UNKNOWN + [
        ("init", "thiscall", 4), ("getDriverName", "thiscall", 4), ("getDriverVersion", "thiscall", 0),
        ("getErrorMessage", "thiscall", 4), ("start", "thiscall", 0), ("stop", "thiscall", 0),
        ("getChannels", "thiscall", 8), ("getLatencies", "thiscall", 8), ("getBufferSize", "thiscall", 16),
        ("canSampleRate", "thiscall", 8), ("getSampleRate", "thiscall", 4), ("setSampleRate", "thiscall", 8),
        ("getClockSources", "thiscall", 8), ("setClockSource", "thiscall", 4),
        ("getSamplePosition", "thiscall", 8), ("getChannelInfo", "thiscall", 4),
        ("createBuffers", "thiscall", 16), ("disposeBuffers", "thiscall", 0), ("controlPanel", "thiscall", 0),
        ("future", "thiscall", 8), ("outputReady", "thiscall", 0),
    ],
    "__ZTV13CClassFactory": UNKNOWN + [("CreateInstance", "stdcall", 12), ("LockServer", "stdcall", 4)],
}


def run(*args):
    return subprocess.run([OBJDUMP, *args], check=True, capture_output=True, text=True).stdout


def main(dll):
    sections = {}  # COFF section number -> (name, address)
    for line in run("-h", dll).splitlines():
        m = re.match(r"\s*(\d+)\s+(\S+)\s+[0-9a-f]+\s+([0-9a-f]+)\s", line)
        if m:
            sections[int(m.group(1)) + 1] = (m.group(2), int(m.group(3), 16))
    symbols, code = {}, {}
    for line in run("-t", dll).splitlines():
        m = re.match(r"\[\s*\d+\]\(sec\s+(\d+)\)\(fl \w+\)\(ty\s+\w+\)\(scl\s+\d+\) \(nx \d\) 0x([0-9a-f]+) (\S+)$", line)
        # Section symbols (".text$name") share their address with the function itself.
        if not m or int(m.group(1)) not in sections or m.group(3).startswith("."):
            continue
        section, offset = sections[int(m.group(1))]
        address = offset + int(m.group(2), 16)
        symbols.setdefault(m.group(3), address)
        if section == ".text":
            code.setdefault(address, m.group(3))
    starts = sorted(code)

    def words(address, count):
        data = b""
        for line in run("-s", "-j", ".rdata", f"--start-address={address:#x}",
                        f"--stop-address={address + 4 * count:#x}", dll).splitlines():
            m = re.match(r" [0-9a-f]{8} ((?:[0-9a-f]{2,8} ?){1,4})", line)
            if m:
                data += bytes.fromhex(m.group(1).replace(" ", ""))
        return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]

    def instructions(address):
        end = next(a for a in starts if a > address)
        listing = run("-d", "--no-show-raw-insn", f"--start-address={address:#x}", f"--stop-address={end:#x}", dll)
        return [l.split("\t", 1)[1].split("<")[0].strip() for l in listing.splitlines()
                if re.match(r"\s*[0-9a-f]+:\t", l)]

    failures = 0
    checked = 0
    for table, slots in TABLES.items():
        if table not in symbols:
            print(f"{table}: not in the DLL's symbol table")
            failures += 1
            continue
        # The table proper follows the offset-to-top and type-information words.
        targets = words(symbols[table] + 8, len(slots))
        for index, ((method, convention, argument_bytes), target) in enumerate(zip(slots, targets)):
            where = f"{table} slot {index} ({method})"
            name = code.get(target)
            if name is None or not re.search(rf"\d{method}E", name):
                print(f"{where}: points at {name or hex(target)}, not at the {method} method")
                failures += 1
                continue
            pops = argument_bytes + (4 if convention == "stdcall" else 0)
            decoration = re.search(r"@(\d+)$", name)
            if convention == "stdcall" and (not decoration or int(decoration.group(1)) != pops):
                print(f"{where}: {name} is not __stdcall with {pops} bytes")
                failures += 1
            if convention == "thiscall" and decoration:
                print(f"{where}: {name} is __stdcall, the slot wants __thiscall")
                failures += 1
            body = instructions(target)
            returns = {i for i in body if i.startswith("ret")}
            wanted = f"ret    ${pops:#x}" if pops else "ret"
            if returns - {wanted}:
                print(f"{where}: returns with {sorted(returns)}, the slot wants '{wanted}'")
                failures += 1
            elif not returns and not any(re.match(r"jmp\s+\*", i) for i in body):
                # Without a return of its own a method must hand its frame on whole to
                # another method of the same table (a forwarding IUnknown slot).
                print(f"{where}: neither returns nor forwards")
                failures += 1
            checked += 1
    if failures:
        return 1
    print(f"{dll}: {checked} interface slots with the published calling conventions")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
