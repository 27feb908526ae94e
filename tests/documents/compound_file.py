"""Writes small compound files (version 3, 512-byte sectors) with streams at
the root, for test documents that no tool here makes: the compound file that
wraps an encrypted Office Open XML package. Streams are padded with zeros to
at least 4096 bytes, so that they live in regular sectors (no mini stream)."""
import struct

FREE, END, FAT = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD
NOSTREAM = 0xFFFFFFFF


def _entry(name, kind, left=NOSTREAM, right=NOSTREAM, child=NOSTREAM, start=END, size=0):
    encoded = (name + "\0").encode("utf-16-le") if name else b""
    return (encoded.ljust(64, b"\0") + struct.pack("<HBBIII", len(encoded), kind, 1, left, right, child)
            + b"\0" * 16 + b"\0" * 4 + b"\0" * 16 + struct.pack("<IQ", start, size))


def compound_file(streams: dict) -> bytes:
    """{name: bytes} of two root streams, sorted as the directory wants them
    (shorter names first), as a compound file."""
    names = sorted(streams, key=lambda n: (len(n), n.upper()))
    assert len(names) <= 3
    datas = [streams[n].ljust(max(4096, len(streams[n])), b"\0") for n in names]
    fat = [FAT, END]  # sector 0: the FAT, sector 1: the directory
    starts = []
    for data in datas:
        count = (len(data) + 511) // 512
        first = len(fat)
        starts.append(first)
        fat += [first + i + 1 for i in range(count - 1)] + [END]
    assert len(fat) <= 128
    fat += [FREE] * (128 - len(fat))
    # Root's child is the first stream; each next one is its right sibling.
    entries = [_entry("Root Entry", 5, child=1)]
    for i, name in enumerate(names):
        right = i + 2 if i + 1 < len(names) else NOSTREAM
        entries.append(_entry(name, 2, right=right, start=starts[i], size=len(datas[i])))
    while len(entries) < 4:
        entries.append(b"\0" * 64 + struct.pack("<HBBIII", 0, 0, 0, NOSTREAM, NOSTREAM, NOSTREAM) + b"\0" * 52)
    header = (bytes.fromhex("d0cf11e0a1b11ae1") + b"\0" * 16
              + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + b"\0" * 6
              + struct.pack("<IIIIIIIII", 0, 1, 1, 0, 4096, END, 0, END, 0)
              + struct.pack("<I", 0) + struct.pack("<I", FREE) * 108)
    assert len(header) == 512
    body = struct.pack("<128I", *fat) + b"".join(entries)
    for data in datas:
        body += data.ljust((len(data) + 511) // 512 * 512, b"\0")
    return header + body
