#!/usr/bin/env python3
"""Prints the string table of a Windows module's version resource, one "Key=Value" a line.

    python3 version_resource.py Brisquel.vst3

Reads the PE file directly (section table, resource directory, VS_VERSIONINFO), so it needs
nothing but Python. Exits 1 when the module has no version resource.
"""
import struct
import sys

RT_VERSION = 16


def rsrc_section(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    directories = pe + 24 + (112 if magic == 0x20B else 96)   # PE32+ or PE32
    rsrc_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
    table = pe + 24 + optional_size
    for i in range(sections):
        vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        if va <= rsrc_rva < va + max(vsize, rawsize):
            return rawptr + (rsrc_rva - va), va, rawptr
    raise ValueError("no resource section")


def first_leaf(data, base, offset, wanted_id=None):
    """Follows the resource directory from `offset` down to the first data entry."""
    named, ids = struct.unpack_from("<12xHH", data, base + offset)
    for i in range(named + ids):
        name, target = struct.unpack_from("<II", data, base + offset + 16 + 8 * i)
        if wanted_id is not None and name != wanted_id:
            continue
        if target & 0x80000000:
            return first_leaf(data, base, target & 0x7FFFFFFF)
        return target
    return None


def read_block(data, pos):
    """One VS_VERSIONINFO-style block: (length, value length, type, key, value start, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, pos)
    end_key = pos + 6
    while data[end_key:end_key + 2] != b"\0\0":
        end_key += 2
    key = data[pos + 6:end_key].decode("utf-16-le")
    value = (end_key + 2 + 3) & ~3
    return length, value_length, kind, key, value, pos + length


def strings(data):
    base, section_va, section_raw = rsrc_section(data)
    leaf = first_leaf(data, base, 0, RT_VERSION)
    if leaf is None:
        return None
    rva, size = struct.unpack_from("<II", data, base + leaf)
    start = section_raw + (rva - section_va)
    _, value_length, _, key, value, end = read_block(data, start)
    if key != "VS_VERSION_INFO":
        raise ValueError("unexpected version block " + key)
    result = {}
    child = (value + value_length + 3) & ~3
    while child < end:
        length, _, _, key, value, child_end = read_block(data, child)
        if length == 0:
            break
        if key == "StringFileInfo":
            table = value
            while table < child_end:
                _, _, _, _, entry, table_end = read_block(data, table)
                while entry < table_end:
                    elength, evlen, _, ekey, evalue, eend = read_block(data, entry)
                    if elength == 0:
                        break
                    text = data[evalue:evalue + 2 * evlen].decode("utf-16-le").rstrip("\0")
                    result[ekey] = text
                    entry = (eend + 3) & ~3
                table = (table_end + 3) & ~3
        child = (child_end + 3) & ~3
    return result


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    table = strings(data)
    if table is None:
        print("no version resource", file=sys.stderr)
        return 1
    for key, value in table.items():
        print(f"{key}={value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
