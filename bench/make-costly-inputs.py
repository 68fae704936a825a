#!/usr/bin/env python3
"""Inputs whose headers ask for much more work or memory than their size suggests, and an
ordinary archive of the same kind beside each.

Usage: make-costly-inputs.py FOLDER [lzma] [arc] [bh]   (all three when none is named)

  lzma-dict.zip     one LZMA entry of 38 KB whose header asks for a 306 MB dictionary
  lzma-plain.zip    the same entry with the dictionary its encoder chose
  nest.arc          4,000 nested ARC folder records (124 KB), a file at the bottom, one at the top
  flat.arc          4,000 ARC folder records side by side, each closed at once
  one.arc           one small ARC entry
  bh-deflate.bh     one BH deflate entry of 48 MB
  bh-stored.bh      the same file stored
"""
import os
import random
import struct
import sys
import zipfile
import zlib


def lzma_zips(folder):
    rnd = random.Random(7)
    words = [b'alpha ', b'bravo ', b'charlie ', b'delta ', b'echo ']
    # Random words compress to about a third: 38 KB packed from some 110 KB.
    data = b''.join(rnd.choice(words) + bytes([rnd.randrange(256)]) for _ in range(21500))
    plain = os.path.join(folder, 'lzma-plain.zip')
    with zipfile.ZipFile(plain, 'w', zipfile.ZIP_LZMA) as z:
        z.writestr('entry.bin', data)
    b = bytearray(open(plain, 'rb').read())
    # Local header: name length at 26, extra length at 28; the LZMA header follows them:
    # version (2), properties size (2), lc/lp/pb (1), dictionary (4).
    at = 30 + struct.unpack_from('<H', b, 26)[0] + struct.unpack_from('<H', b, 28)[0]
    struct.pack_into('<I', b, at + 5, 306 << 20)
    open(os.path.join(folder, 'lzma-dict.zip'), 'wb').write(b)


def arc_record(method, name, data=b''):
    crc = 0
    for byte in data:  # CRC-16/ARC
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return (bytes([26, method]) + name.encode().ljust(13, b'\0') +
            struct.pack('<IHHHI', len(data), 0x5A21, 0x5C2E, crc, len(data)) + data)


def arcs(folder, n=4000):
    nest = b''.join(arc_record(30, 'F%07d' % i) for i in range(n))
    nest += arc_record(2, 'DEEP.TXT', b'deep') + b'\x1a\x1f' * n + arc_record(2, 'TOP.TXT', b'top') + b'\x1a\x00'
    open(os.path.join(folder, 'nest.arc'), 'wb').write(nest)
    flat = b''.join(arc_record(30, 'F%07d' % i) + b'\x1a\x1f' for i in range(n))
    flat += arc_record(2, 'TOP.TXT', b'top') + b'\x1a\x00'
    open(os.path.join(folder, 'flat.arc'), 'wb').write(flat)
    open(os.path.join(folder, 'one.arc'), 'wb').write(arc_record(2, 'TOP.TXT', b'top') + b'\x1a\x00')


def bh_entry(name, method, packed, data):
    head = struct.pack('<IHBBBBBIIIIHIHH', 0x07054842, 37 + len(name), 37, 3, 3, 0, method, 0x5A215C2E,
                       len(packed), len(data), zlib.crc32(data), 0x20, 0, len(name), 0)
    return head + name.encode() + packed


def bhs(folder, size=48 << 20):
    rnd = random.Random(3)
    lines = [b'%08d %s\n' % (i, bytes(rnd.randrange(97, 123) for _ in range(40))) for i in range(256)]
    data = b''.join(lines[rnd.randrange(256)] for _ in range(size // 50))
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    packed = c.compress(data) + c.flush()
    open(os.path.join(folder, 'bh-deflate.bh'), 'wb').write(bh_entry('data.txt', 8, packed, data))
    open(os.path.join(folder, 'bh-stored.bh'), 'wb').write(bh_entry('data.txt', 0, data, data))


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    kinds = sys.argv[2:] or ['lzma', 'arc', 'bh']
    for kind, make in (('lzma', lzma_zips), ('arc', arcs), ('bh', bhs)):
        if kind in kinds:
            make(folder)


if __name__ == '__main__':
    main()
