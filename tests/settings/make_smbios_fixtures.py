#!/usr/bin/env python3
"""Builds the SMBIOS fixture tables of the settings tests.

Each fixture is written in the layout of dmidecode's --dump-bin files, so
that `dmidecode --from-dump FILE` reads the same bytes the tests hand to
the "smbios" block: a 32-bit "_SM_" entry point at offset 0 whose table
address is 0x20, and the structure table at 0x20.

    python3 tests/settings/make_smbios_fixtures.py

rewrites smbios_2_4.bin and smbios_2_8.bin beside this script. The two
tables hold the same UUID bytes, which SMBIOS 2.6 and later read with the
first three fields little-endian, so the tests see the byte swap.
"""

import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

UUID = bytes(range(0x00, 0x100, 0x11))  # 00 11 22 ... ff


def structure(type_, handle, fields, strings):
    """A structure: header, formatted fields after it, then its strings."""
    formatted = struct.pack("<BBH", type_, 4 + len(fields), handle) + fields
    if strings:
        tail = b"".join(s.encode() + b"\0" for s in strings) + b"\0"
    else:
        tail = b"\0\0"
    return formatted + tail


def bios(version):
    # Vendor 1, version 2, segment, date 3, ROM size, characteristics,
    # and from 2.4 the extension bytes and release numbers.
    fields = struct.pack("<BBHBBQ", 1, 2, 0xE800, 3, 0x0F, 0x08)
    fields += bytes([0x01, 0x00]) if version < (2, 4) else bytes([0x01, 0x00, 1, 0, 0xFF, 0xFF])
    return structure(0, 0x0000, fields, ["Vesk Test BIOS", "1.0", "01/02/2024"])


def system(version, names):
    # Manufacturer 1, product 2, version 3, serial 4, UUID, wake-up type;
    # from 2.4 also SKU 5 and family 6.
    fields = bytes([1, 2, 3, 4]) + UUID + bytes([0x06])
    strings = [names["manufacturer"], names["product"], "v1", names["serial"]]
    if version >= (2, 4):
        fields += bytes([5, 6])
        strings += ["SKU-1", "Testers"]
    return structure(1, 0x0100, fields, strings)


def baseboard(names):
    # Manufacturer 1, product 2, version 3, serial 4, asset 0, feature
    # flags, location 0, chassis handle, board type, no contained objects.
    fields = bytes([1, 2, 3, 4, 0, 0x01, 0]) + struct.pack("<H", 0x0300) + bytes([0x0A, 0])
    return structure(2, 0x0200, fields, [names["manufacturer"], "Board-7", "r2", names["board_serial"]])


def chassis(names):
    # Manufacturer 1, type, version 2, serial 3, asset 4, states, security,
    # OEM, height, power cords, no contained elements.
    fields = bytes([1, 0x03, 2, 3, 4, 0x03, 0x03, 0x03, 0x02]) + struct.pack("<I", 0) + bytes([0, 1, 0, 3])
    return structure(3, 0x0300, fields, [names["manufacturer"], "c1", "CSN-9", names["asset"]])


def end_of_table():
    return structure(127, 0x7F00, b"", [])


def dump(version, names):
    structures = [bios(version), system(version, names), baseboard(names), chassis(names), end_of_table()]
    table = b"".join(structures)
    largest = max(len(s) for s in structures)

    # The intermediate "_DMI_" part, then the whole entry point.
    dmi = b"_DMI_" + b"\0" + struct.pack("<HIHB", len(table), 0x20, len(structures),
                                         version[0] << 4 | version[1])
    dmi = dmi[:5] + bytes([(-sum(dmi)) & 0xFF]) + dmi[6:]
    ep = b"_SM_" + b"\0" + bytes([0x1F, version[0], version[1]]) + struct.pack("<HB", largest, 0) + b"\0" * 5 + dmi
    ep = ep[:4] + bytes([(-sum(ep)) & 0xFF]) + ep[5:]
    assert len(ep) == 0x1F and sum(ep) & 0xFF == 0 and sum(ep[0x10:]) & 0xFF == 0
    return ep + b"\0" + table


FIXTURES = {
    "smbios_2_4.bin": ((2, 4), {
        "manufacturer": "Vesk Labs", "product": "Testbox 2000", "serial": "SN-0001",
        "board_serial": "BSN-42", "asset": "ASSET-123"}),
    "smbios_2_8.bin": ((2, 8), {
        "manufacturer": "Vesk Works", "product": "Testbox 3000", "serial": "SN-0002",
        "board_serial": "BSN-43", "asset": "ASSET-456"}),
}


def main():
    for name, (version, names) in FIXTURES.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(dump(version, names))


if __name__ == "__main__":
    main()
