#!/usr/bin/python3
"""Writes the ZIP archives of the bundle tests, cases.json, which says how unpacking each must end, and under
expected/<case>/ the tree each must leave behind.

Usage: make_zip_fixtures.py OUTPUT_DIR

Python's zipfile builds the ordinary stored, deflate and bzip2 archives; everything it cannot or will not write
(zstd entries, data descriptors, ZIP64 records, hostile names, wrong checksums and sizes) is put together by hand.
"""

import bz2
import json
import os
import random
import shutil
import struct
import sys
import zipfile
import zlib

import zstandard

STORED, DEFLATE, BZIP2, LZMA, ZSTD = 0, 8, 12, 14, 93
DOS_DATE = (1 << 5) | 1  # 1980-01-01
UNIX = 3 << 8


def noise(seed, size):
    return random.Random(seed).randbytes(size)


def large(seed):
    """Big enough to need several 64 KiB pieces on both sides of any decoder, compressed or not."""
    return noise(seed, 100_000) + b"velkora bundle line\n" * 5_000


def compress(method, data):
    if method == STORED:
        return data
    if method == DEFLATE:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        return c.compress(data) + c.flush()
    if method == BZIP2:
        return bz2.compress(data)
    if method == ZSTD:
        return zstandard.ZstdCompressor().compress(data)
    raise ValueError(method)


def entry(name, data=b"", method=STORED, **options):
    return dict(name=name.encode() if isinstance(name, str) else name, data=data, method=method, **options)


def build(entries, zip64=False, prefix=b"", descriptor=False):
    """A whole archive. Per entry: raw (compressed bytes as given), crc, size (recorded uncompressed size),
    flags, attr (external attributes), offset (recorded local header offset)."""
    body = bytearray()
    central = bytearray()
    for e in entries:
        data = e["data"]
        raw = e["raw"] if "raw" in e else compress(e["method"], data)
        crc = e.get("crc", zlib.crc32(data))
        size = e.get("size", len(data))
        stored_size = e.get("compressed_size", len(raw))
        flags = e.get("flags", 0) | (0x08 if descriptor else 0)
        offset = len(body)
        needed = 63 if e["method"] == ZSTD else 45 if zip64 else 20
        local_crc, local_c, local_u, local_extra = crc, stored_size, size, b""
        if zip64:
            local_c = local_u = 0xFFFFFFFF
            local_extra = struct.pack("<HHQQ", 1, 16, size, stored_size)
        if descriptor:
            local_crc, local_c, local_u = 0, (0xFFFFFFFF if zip64 else 0), (0xFFFFFFFF if zip64 else 0)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, needed, flags, e["method"], 0, DOS_DATE, local_crc,
                            local_c, local_u, len(e["name"]), len(local_extra))
        body += e["name"] + local_extra + raw
        if descriptor:
            body += struct.pack("<IIQQ" if zip64 else "<IIII", 0x08074B50, crc, stored_size, size)
        central_c, central_u, central_offset, extra = stored_size, size, e.get("offset", offset), b""
        if zip64:
            extra = struct.pack("<HHQQQ", 1, 24, size, stored_size, central_offset)
            central_c = central_u = central_offset = 0xFFFFFFFF
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, UNIX | needed, needed, flags, e["method"], 0,
                               DOS_DATE, crc, central_c, central_u, len(e["name"]), len(extra), 0, 0, 0,
                               e.get("attr", 0o100644 << 16), central_offset)
        central += e["name"] + extra
    count = len(entries)
    tail = bytearray()
    directory_at = len(body)
    if zip64:
        record_at = directory_at + len(central)
        tail += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, UNIX | 45, 45, 0, 0, count, count, len(central),
                            directory_at)
        tail += struct.pack("<IIQI", 0x07064B50, 0, record_at, 1)
        tail += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    else:
        tail += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), directory_at, 0)
    return prefix + bytes(body) + bytes(central) + bytes(tail)


def with_zipfile(members):
    """members: (name, data, method, mode) in order; written by Python's own zipfile."""
    import io
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, data, method, mode in members:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 2, 3, 4, 6))
            info.compress_type = method
            info.external_attr = (mode << 16) | (0x10 if name.endswith("/") else 0)
            z.writestr(info, data)
    return out.getvalue()


CASES = []


def case(name, archive, outcome="ok", files=None, dirs=(), skipped=(), index=None, error=None, partial=None):
    CASES.append(dict(name=name, archive=archive, outcome=outcome, files=files or {}, dirs=list(dirs),
                      skipped=list(skipped), index=index, error=error, partial=partial))


def main(out_dir):
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    small = b"print('hello from the bundle')\n"
    big = large(1)
    archives = {}

    # Ordinary archives, written by zipfile.
    for method, label in ((STORED, "stored"), (DEFLATE, "deflate"), (BZIP2, "bzip2")):
        archives[label] = with_zipfile([("main.py", small, method, 0o644), ("data/big.bin", big, method, 0o644),
                                        ("empty.txt", b"", method, 0o644)])
        case(label, label, files={"main.py": small, "data/big.bin": big, "empty.txt": b""}, dirs=["data"])

    archives["zstd"] = build([entry("main.py", small, ZSTD), entry("data/big.bin", big, ZSTD),
                              entry("empty.txt", b"", ZSTD)])
    case("zstd", "zstd", files={"main.py": small, "data/big.bin": big, "empty.txt": b""}, dirs=["data"])

    first, second = b"first frame\n" * 100, noise(2, 5_000)
    archives["zstd_frames"] = build([entry("two.bin", first + second, ZSTD, raw=compress(ZSTD, first) +
                                           compress(ZSTD, second))])
    case("zstd_two_frames", "zstd_frames", files={"two.bin": first + second})

    archives["mixed"] = build([entry("a.txt", b"stored", STORED), entry("b.txt", big, DEFLATE),
                               entry("c.txt", b"bz" * 999, BZIP2), entry("d.txt", big[::-1], ZSTD)])
    case("mixed_methods", "mixed", files={"a.txt": b"stored", "b.txt": big, "c.txt": b"bz" * 999,
                                          "d.txt": big[::-1]})

    archives["dirs"] = with_zipfile([("src/", b"", STORED, 0o40755), ("src/main.py", small, DEFLATE, 0o644),
                                     ("empty/", b"", STORED, 0o40755)])
    case("directory_entries", "dirs", files={"src/main.py": small}, dirs=["src", "empty"])

    archives["parents"] = with_zipfile([("src/main.py", small, DEFLATE, 0o644),
                                        ("lib/a/b/c.py", b"c\n", DEFLATE, 0o644)])
    case("missing_parents_made", "parents", files={"src/main.py": small, "lib/a/b/c.py": b"c\n"},
         dirs=["src", "lib", "lib/a", "lib/a/b"])

    archives["empty"] = with_zipfile([])
    case("no_entries", "empty")

    archives["modes"] = build([entry("run.sh", b"#!/bin/sh\necho hi\n", attr=0o100755 << 16),
                               entry("link", b"../../../etc/passwd", attr=0o120777 << 16),
                               entry("bin/", attr=(0o40700 << 16) | 0x10)])
    case("modes_and_links_not_applied", "modes", files={"run.sh": b"#!/bin/sh\necho hi\n",
                                                         "link": b"../../../etc/passwd"}, dirs=["bin"])

    archives["descriptor"] = build([entry("a.txt", big, DEFLATE), entry("b.txt", small, STORED),
                                    entry("c.txt", small * 3, BZIP2), entry("d.txt", small, ZSTD)],
                                   descriptor=True)
    case("data_descriptors", "descriptor", files={"a.txt": big, "b.txt": small, "c.txt": small * 3,
                                                  "d.txt": small})

    archives["zip64"] = build([entry("a.txt", small, DEFLATE), entry("dir/b.bin", big, ZSTD)], zip64=True)
    case("zip64", "zip64", files={"a.txt": small, "dir/b.bin": big}, dirs=["dir"])

    archives["zip64_descriptor"] = build([entry("a.txt", big, DEFLATE)], zip64=True, descriptor=True)
    case("zip64_data_descriptor", "zip64_descriptor", files={"a.txt": big})

    stub = b"#!/bin/sh\nexit 0\n" + noise(3, 500)
    archives["prefixed"] = build([entry("a.txt", small, DEFLATE)], prefix=stub)
    case("prepended_stub", "prefixed", files={"a.txt": small})
    archives["zip64_prefixed"] = build([entry("a.txt", small, DEFLATE)], zip64=True, prefix=stub)
    case("zip64_prepended_stub", "zip64_prefixed", files={"a.txt": small})

    unsafe = ["../sentinel.txt", "../../sentinel.txt", "/etc/velkora-test-x", "a/../../sentinel.txt",
              "./../sentinel.txt", "..", "../", "a/b/../../../sentinel.txt", "in\0side.txt"]
    members = [entry("first.txt", b"1")]
    members += [entry(n.encode(), b"evil") for n in unsafe]
    members += [entry("a/../b.txt", b"b"), entry("..\\x.sh", b"backslash"), entry("dir\\", b""),
                entry("c/./d/../e.txt", b"e"), entry("last.txt", b"2")]
    archives["unsafe"] = build(members)
    case("unsafe_names_skipped", "unsafe",
         files={"first.txt": b"1", "b.txt": b"b", "..\\x.sh": b"backslash", "c/e.txt": b"e", "last.txt": b"2"},
         dirs=["a", "c", "c/d", "dir\\"], skipped=unsafe)

    ok3 = [entry("0.txt", b"zero"), entry("1.txt", b"one", DEFLATE), entry("2.txt", b"two", ZSTD)]
    archives["encrypted"] = build(ok3 + [entry("../3.txt", b"secret", flags=0x01), entry("4.txt", b"four")])
    case("encrypted_entry", "encrypted", "entry_failed", files={"0.txt": b"zero", "1.txt": b"one", "2.txt": b"two"},
         index=3, error="encrypted")
    archives["aes"] = build([entry("a.txt", b"x", 99, raw=b"\x00" * 30)])
    case("aes_entry", "aes", "entry_failed", index=0, error="encrypted")
    archives["lzma"] = build([entry("a.txt", b"a"), entry("b.txt", b"b", LZMA, raw=b"\x00" * 20)])
    case("unknown_method", "lzma", "entry_failed", files={"a.txt": b"a"}, index=1,
         error="unsupported compression method 14")
    archives["bad_offset"] = build([entry("a.txt", b"a", offset=10_000_000)])
    case("local_header_outside", "bad_offset", "entry_failed", index=0, error="local header")

    archives["crc"] = build([entry("a.txt", b"fine"), entry("b.txt", b"wrong checksum", crc=0x12345678)])
    case("crc_mismatch", "crc", "copy_failed", files={"a.txt": b"fine"}, index=1, error="CRC-32 mismatch",
         partial="b.txt")
    archives["crc_deflate"] = build([entry("b.bin", big, DEFLATE, crc=zlib.crc32(big) ^ 1)])
    case("crc_mismatch_deflate", "crc_deflate", "copy_failed", index=0, error="CRC-32 mismatch", partial="b.bin")
    archives["too_long"] = build([entry("bomb.txt", b"A" * 200_000, DEFLATE, size=10)])
    case("larger_than_recorded", "too_long", "copy_failed", index=0, error="larger than its recorded size",
         partial="bomb.txt")
    archives["too_long_zstd"] = build([entry("bomb.txt", b"A" * 200_000, ZSTD, size=70_000)])
    case("larger_than_recorded_zstd", "too_long_zstd", "copy_failed", index=0,
         error="larger than its recorded size", partial="bomb.txt")
    archives["too_short"] = build([entry("short.txt", small, BZIP2, size=len(small) + 1)])
    case("smaller_than_recorded", "too_short", "copy_failed", index=0, error="smaller than its recorded size",
         partial="short.txt")
    archives["corrupt"] = build([entry("bad.txt", small, DEFLATE, raw=b"\xff" * 40)])
    case("corrupt_deflate", "corrupt", "copy_failed", index=0, error="invalid deflate data", partial="bad.txt")
    archives["corrupt_zstd"] = build([entry("bad.txt", small, ZSTD, raw=b"\0" + compress(ZSTD, small)[1:])])
    case("corrupt_zstd", "corrupt_zstd", "copy_failed", index=0, error="zstd", partial="bad.txt")
    archives["corrupt_bzip2"] = build([entry("bad.txt", small, BZIP2, raw=b"BZh91AY&SY" + b"\0" * 30)])
    case("corrupt_bzip2", "corrupt_bzip2", "copy_failed", index=0, error="bzip2", partial="bad.txt")
    archives["cut_deflate"] = build([entry("cut.bin", big, DEFLATE, raw=compress(DEFLATE, big)[:5_000])])
    case("deflate_ends_early", "cut_deflate", "copy_failed", index=0, error="ends early", partial="cut.bin")

    # Sizes beyond 32 bits, as only ZIP64 can record them; the data is not there, so the entry cannot be opened.
    archives["zip64_huge"] = build([entry("a.txt", small), entry("huge.bin", b"", STORED, size=5 << 30,
                                                                  compressed_size=5 << 30)], zip64=True)
    case("zip64_sizes_beyond_32_bits", "zip64_huge", "entry_failed", files={"a.txt": small}, index=1,
         error="entry data runs into the central directory")

    # Small ones for the reader's own tests, which cut and damage them at every byte.
    tiny = [entry("s.txt", b"stored\n"), entry("d.txt", b"deflate " * 20, DEFLATE),
            entry("b.txt", b"bzip2 " * 20, BZIP2), entry("z.txt", b"zstd " * 20, ZSTD), entry("dir/")]
    expected_tiny = {"s.txt": b"stored\n", "d.txt": b"deflate " * 20, "b.txt": b"bzip2 " * 20,
                     "z.txt": b"zstd " * 20}
    archives["tiny"] = build(tiny)
    case("tiny", "tiny", files=expected_tiny, dirs=["dir"])
    archives["tiny_zip64"] = build(tiny, zip64=True, descriptor=True)
    case("tiny_zip64", "tiny_zip64", files=expected_tiny, dirs=["dir"])

    whole = archives["deflate"]
    archives["truncated"] = whole[: len(whole) // 2]
    case("truncated_archive", "truncated", "open_failed", error="end of central directory")
    archives["cut_directory"] = whole[:-30]
    case("cut_in_end_record", "cut_directory", "open_failed")
    archives["not_zip"] = b"<html><body>Not a bundle</body></html>\n"
    case("not_a_zip", "not_zip", "open_failed", error="end of central directory")
    archives["empty_file"] = b""
    case("empty_file", "empty_file", "open_failed", error="end of central directory")
    two = build([entry("a.txt", b"a"), entry("b.txt", b"b")])
    # The end record claims three entries where the directory holds two.
    archives["short_directory"] = two[:-14] + struct.pack("<HH", 3, 3) + two[-10:]
    case("directory_shorter_than_count", "short_directory", "open_failed", error="central directory")
    archives["multi_disk"] = two[:-18] + struct.pack("<H", 1) + two[-16:]
    case("multi_disk", "multi_disk", "open_failed", error="multi-disk")

    for label, data in archives.items():
        with open(os.path.join(out_dir, label + ".zip"), "wb") as f:
            f.write(data)
    for c in CASES:
        c["archive"] += ".zip"
        tree = os.path.join(out_dir, "expected", c["name"])
        os.makedirs(tree)
        for d in c.pop("dirs"):
            os.makedirs(os.path.join(tree, d), exist_ok=True)
        for path, content in c.pop("files").items():
            os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
            with open(os.path.join(tree, path), "wb") as f:
                f.write(content)
    with open(os.path.join(out_dir, "cases.json"), "w") as f:
        json.dump(CASES, f, indent=1)


if __name__ == "__main__":
    main(sys.argv[1])
