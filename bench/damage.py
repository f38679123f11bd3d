#!/usr/bin/env python3
"""damage.py: damaged copies of a generated ASF file, for the damaged-file
sweep (bench/damage_sweep.sh). Deterministic: the same file and counts give
the same copies, byte for byte, on every run and machine.

    damage.py FILE OUT_DIR PREFIX COUNT

Writes COUNT copies of each kind of damage into OUT_DIR as
PREFIX.KIND.N.wma, and prints one line "KIND PATH" for each:

    truncated  the file cut short, inside its data packets
    payload    1 to 16 bytes of codec data changed, in 1 to 4 packets
    header     1 to 3 bytes of the header changed: half of the copies
               anywhere in it, half in the audio stream's format record
               (tag, channels, rate, byte rate, block alignment, codec data)
    packet     1 to 3 bytes of a data packet's own header or of its payload
               headers (lengths, flags, stream numbers, times) changed, in
               1 to 4 packets

A byte is changed by XOR with a value from 1 to 255, so it always changes.
"""
import os
import random
import struct
import sys

FILE_PROPERTIES = bytes([0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                         0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65])
STREAM_PROPERTIES = bytes([0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                           0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65])


def width(kind):
    return 4 if kind == 3 else kind


def little(data, at, size):
    return int.from_bytes(data[at:at + size], "little") if size else 0


class Layout:
    """Where the header, the format record and each data packet's header
    and payload bytes lie in an ASF file made by the ffmpeg command line."""

    def __init__(self, data):
        self.header_size = little(data, 16, 8)
        props = data.find(FILE_PROPERTIES, 30, self.header_size)
        if props < 0:
            raise ValueError("no file properties object")
        self.packet_size = little(data, props + 92, 4)
        stream = data.find(STREAM_PROPERTIES, 30, self.header_size)
        if stream < 0:
            raise ValueError("no stream properties object")
        # GUID, size, type GUID, error correction GUID, time offset, the two
        # data lengths, flags, reserved: the type-specific data follows.
        type_length = little(data, stream + 64, 4)
        self.format_record = (stream + 78, stream + 78 + type_length)
        self.data_start = self.header_size + 50
        count = little(data, self.header_size + 40, 8)
        self.packets = []  # (start, payload header spans, payload data spans)
        for k in range(count):
            start = self.data_start + k * self.packet_size
            if start + self.packet_size > len(data):
                break
            self.packets.append(self.parse_packet(data, start))

    def parse_packet(self, data, start):
        q = start
        if data[q] & 0x80:
            q += 1 + (data[q] & 0x0F)
        lengths, properties = data[q], data[q + 1]
        q += 2
        packet_length = little(data, q, width((lengths >> 5) & 3))
        q += width((lengths >> 5) & 3) + width((lengths >> 1) & 3)
        padding = little(data, q, width((lengths >> 3) & 3))
        q += width((lengths >> 3) & 3) + 6  # send time, duration
        end = start + (packet_length or self.packet_size) - padding
        headers, payloads = [(start, q)], []
        multiple = lengths & 1
        count, length_type = 1, 2
        if multiple:
            count, length_type = data[q] & 0x3F, (data[q] >> 6) & 3
            headers.append((q, q + 1))
            q += 1
        for _ in range(count):
            head = q
            # Stream number, media object number, offset into it, then the
            # replicated data's length and the replicated data.
            q += 1 + width((properties >> 4) & 3) + width((properties >> 2) & 3)
            replicated = little(data, q, width(properties & 3))
            q += width(properties & 3) + replicated
            size = end - q
            if multiple:
                size = little(data, q, width(length_type))
                q += width(length_type)
            headers.append((head, q))
            payloads.append((q, min(q + size, end)))
            q += size
            if q >= end:
                break
        return start, headers, payloads


def flip(data, at, rng):
    data[at] ^= rng.randrange(1, 256)


def pick(spans, rng):
    spans = [s for s in spans if s[1] > s[0]]
    lo, hi = spans[rng.randrange(len(spans))]
    return rng.randrange(lo, hi)


def damaged(original, layout, kind, rng):
    data = bytearray(original)
    packets = layout.packets
    if kind == "truncated":
        end = layout.data_start + len(packets) * layout.packet_size
        return data[:rng.randrange(layout.data_start + 1, end)]
    if kind == "payload":
        for packet in rng.sample(packets, rng.randrange(1, 5)):
            for _ in range(rng.randrange(1, 17)):
                flip(data, pick(packet[2], rng), rng)
    elif kind == "header":
        spans = [(30, layout.header_size)] if rng.random() < 0.5 else [layout.format_record]
        for _ in range(rng.randrange(1, 4)):
            flip(data, pick(spans, rng), rng)
    elif kind == "packet":
        for packet in rng.sample(packets, rng.randrange(1, 5)):
            for _ in range(rng.randrange(1, 4)):
                flip(data, pick(packet[1], rng), rng)
    return data


KINDS = ("truncated", "payload", "header", "packet")


def main(argv):
    if len(argv) != 5:
        sys.stderr.write("usage: damage.py FILE OUT_DIR PREFIX COUNT\n")
        return 2
    path, out_dir, prefix, count = argv[1], argv[2], argv[3], int(argv[4])
    with open(path, "rb") as f:
        original = f.read()
    try:
        layout = Layout(original)
    except (ValueError, IndexError) as e:
        sys.stderr.write("damage.py: %s: not an ASF file this script can read (%s)\n" % (path, e))
        return 1
    if not layout.packets:
        sys.stderr.write("damage.py: %s: no data packets\n" % path)
        return 1
    for kind in KINDS:
        for n in range(count):
            rng = random.Random("%s:%s:%d" % (prefix, kind, n))
            target = os.path.join(out_dir, "%s.%s.%d.wma" % (prefix, kind, n))
            with open(target, "wb") as f:
                f.write(damaged(original, layout, kind, rng))
            print(kind, target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
