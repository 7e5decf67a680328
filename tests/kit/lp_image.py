"""An independent writer and reader of Android super images (liblp metadata
10.0 to 10.2), written for the tests from the public format description,
not from the kit: the geometry (52 bytes, SHA-256 over itself with the
checksum zeroed) at 4096 and 8192, each slot's metadata copy from 12288 and
the backups after them, the header (128 bytes, or 256 for 10.2 with flags)
with its own and the tables' SHA-256, and the tables of partitions (52
bytes), extents (24), groups (48) and block devices (64) in that order.
A super_empty.img holds the geometry at 0 and one metadata copy at 4096."""

import hashlib
import struct
from dataclasses import dataclass, field

SECTOR = 512
RESERVED = 4096
GEOMETRY_ROOM = 4096
GEOMETRY_MAGIC = 0x616C4467
HEADER_MAGIC = 0x414C5030
LINEAR, ZERO = 0, 1
READONLY, SLOT_SUFFIXED, UPDATED, DISABLED = 1, 2, 4, 8
VIRTUAL_AB = 1


@dataclass
class Extent:
    sectors: int
    kind: int = LINEAR
    start: int = 0   # first sector on the block device (linear)
    device: int = 0  # index of the block device (linear)


@dataclass
class Partition:
    name: str
    group: int = 0
    attributes: int = READONLY
    extents: list = field(default_factory=list)

    def size(self):
        return sum(e.sectors for e in self.extents) * SECTOR


@dataclass
class Device:
    name: str
    size: int
    first_sector: int = 2048
    alignment: int = 1 << 20
    alignment_offset: int = 0
    flags: int = 0


@dataclass
class Group:
    name: str
    maximum: int = 0
    flags: int = 0


@dataclass
class Layout:
    max_size: int = 65536
    slots: int = 2
    block_size: int = 4096
    minor: int = 0
    flags: int = 0
    devices: list = field(default_factory=list)
    groups: list = field(default_factory=list)
    partitions: list = field(default_factory=list)

    def metadata_end(self):
        return RESERVED + 2 * GEOMETRY_ROOM + 2 * self.slots * self.max_size

    def partition(self, name):
        return next(p for p in self.partitions if p.name == name)


def name_field(name):
    raw = name if isinstance(name, bytes) else name.encode()
    return raw.ljust(36, b"\0")[:36]


def geometry_bytes(layout):
    body = struct.pack("<II32sIII", GEOMETRY_MAGIC, 52, b"\0" * 32, layout.max_size,
                       layout.slots, layout.block_size)
    return body[:8] + hashlib.sha256(body).digest() + body[40:]


def tables_bytes(layout):
    partitions, extents = b"", b""
    for p in layout.partitions:
        first = len(extents) // 24
        for e in p.extents:
            extents += struct.pack("<QIQI", e.sectors, e.kind, e.start, e.device)
        partitions += name_field(p.name) + struct.pack("<IIII", p.attributes, first,
                                                       len(p.extents), p.group)
    groups = b"".join(name_field(g.name) + struct.pack("<IQ", g.flags, g.maximum)
                      for g in layout.groups)
    devices = b"".join(struct.pack("<QIIQ", d.first_sector, d.alignment, d.alignment_offset,
                                   d.size) + name_field(d.name) + struct.pack("<I", d.flags)
                       for d in layout.devices)
    tables = [(partitions, 52), (extents, 24), (groups, 48), (devices, 64)]
    return tables, partitions + extents + groups + devices


def metadata_bytes(layout, tables=None, descriptors=None):
    """Header and tables; `descriptors` may replace the table descriptors
    (offset, count, entry size) and `tables` the table bytes, for damage."""
    parts, blob = tables_bytes(layout)
    if tables is not None:
        blob = tables
    if descriptors is None:
        descriptors, offset = [], 0
        for data, size in parts:
            descriptors.append((offset, len(data) // size, size))
            offset += len(data)
    header_size = 256 if layout.minor >= 2 else 128
    header = struct.pack("<IHHI32sI32s", HEADER_MAGIC, 10, layout.minor, header_size,
                         b"\0" * 32, len(blob), hashlib.sha256(blob).digest())
    for d in descriptors:
        header += struct.pack("<III", *d)
    if layout.minor >= 2:
        header += struct.pack("<I", layout.flags) + b"\0" * 124
    header = header[:12] + hashlib.sha256(header).digest() + header[44:]
    return header + blob


def metadata_area(layout, metadata=None):
    """The first block device's bytes up to the end of the last metadata
    copy: reserved zeros, both geometry copies, every slot's primary and
    backup copies, each padded to its room. Every slot gets the same
    metadata (`metadata` bytes replace it, for damage)."""
    metadata = metadata_bytes(layout) if metadata is None else metadata
    geometry = geometry_bytes(layout).ljust(GEOMETRY_ROOM, b"\0")
    copy = metadata.ljust(layout.max_size, b"\0")
    return bytes(RESERVED) + geometry + geometry + copy * (2 * layout.slots)


def write_super(path, layout, data, metadata=None):
    """A full super image of the first block device: `data` maps partition
    names to their bytes (zeros beyond them); the file is sparse where the
    image is zero."""
    device = layout.devices[0]
    with open(path, "wb") as f:
        f.truncate(device.size)
        f.write(metadata_area(layout, metadata))
        for p in layout.partitions:
            content = data.get(p.name, b"")
            at = 0
            for e in p.extents:
                length = e.sectors * SECTOR
                if e.kind == LINEAR and e.device == 0:
                    piece = content[at:at + length]
                    if piece.strip(b"\0"):
                        f.seek(e.start * SECTOR)
                        f.write(piece)
                at += length


def write_empty(path, layout):
    with open(path, "wb") as f:
        f.write(geometry_bytes(layout).ljust(GEOMETRY_ROOM, b"\0") + metadata_bytes(layout))


def align_sector(device, sector):
    aligned = -(-sector * SECTOR // device.alignment) * device.alignment if device.alignment else sector * SECTOR
    return -(-aligned // SECTOR)


def allocate(layout, name, size):
    """Grows partition `name` to `size` bytes (rounded up to the logical
    block): first fit from each device's first logical sector, free
    regions starting on the device's alignment."""
    p = layout.partition(name)
    size = -(-size // layout.block_size) * layout.block_size
    needed = size // SECTOR - sum(e.sectors for e in p.extents)
    for index, device in enumerate(layout.devices):
        used = sorted((e.start, e.start + e.sectors) for q in layout.partitions
                      for e in q.extents if e.kind == LINEAR and e.device == index)
        used.append((device.size // SECTOR, device.size // SECTOR))
        at = device.first_sector
        for begin, end in used:
            start = align_sector(device, at)
            if begin > start and needed:
                take = min(needed, begin - start)
                last = p.extents[-1] if p.extents else None
                if last and last.kind == LINEAR and last.device == index and \
                        last.start + last.sectors == start:
                    last.sectors += take
                else:
                    p.extents.append(Extent(take, LINEAR, start, index))
                needed -= take
            at = max(at, end)
    if needed:
        raise ValueError("no room for " + name)


# Reading.

def parse_geometry(blob):
    magic, struct_size, checksum, max_size, slots, block_size = struct.unpack_from(
        "<II32sIII", blob)
    assert magic == GEOMETRY_MAGIC and struct_size == 52
    zeroed = blob[:8] + b"\0" * 32 + blob[40:52]
    assert hashlib.sha256(zeroed).digest() == checksum, "geometry checksum"
    return Layout(max_size=max_size, slots=slots, block_size=block_size)


def parse_metadata(blob, layout):
    magic, major, minor, header_size, checksum, tables_size, tables_sum = struct.unpack_from(
        "<IHHI32sI32s", blob)
    assert magic == HEADER_MAGIC and major == 10 and minor <= 2
    assert header_size == (256 if minor >= 2 else 128)
    header = blob[:header_size]
    assert hashlib.sha256(header[:12] + b"\0" * 32 + header[44:]).digest() == checksum
    tables = blob[header_size:header_size + tables_size]
    assert hashlib.sha256(tables).digest() == tables_sum
    layout.minor = minor
    layout.flags = struct.unpack_from("<I", header, 128)[0] if minor >= 2 else 0
    descriptors = [struct.unpack_from("<III", header, 80 + 12 * i) for i in range(4)]
    for (offset, count, size), expected in zip(descriptors, (52, 24, 48, 64)):
        assert size == expected and offset + count * size <= tables_size

    def entries(index):
        offset, count, size = descriptors[index]
        return [tables[offset + i * size:offset + (i + 1) * size] for i in range(count)]

    def name(raw):
        assert b"\0" in raw[:36]
        return raw[:raw.index(b"\0")].decode()

    extents = [Extent(s, k, d, src) for s, k, d, src in
               (struct.unpack("<QIQI", e) for e in entries(1))]
    layout.groups = [Group(name(g), struct.unpack_from("<Q", g, 40)[0],
                           struct.unpack_from("<I", g, 36)[0]) for g in entries(2)]
    layout.devices = []
    for d in entries(3):
        first, alignment, offset, size = struct.unpack_from("<QIIQ", d)
        layout.devices.append(Device(name(d[24:60]), size, first, alignment, offset,
                                     struct.unpack_from("<I", d, 60)[0]))
    layout.partitions = []
    for p in entries(0):
        attributes, first, count, group = struct.unpack_from("<IIII", p, 36)
        layout.partitions.append(Partition(name(p), group, attributes,
                                           extents[first:first + count]))
    return layout


def read_super(path, more=(), slot=0):
    """The layout of a full super image (both copies of everything checked
    equal), and a function giving a partition's bytes. `more` are the files
    of the further block devices of a retrofit super."""
    images = []
    for device_path in [path, *more]:
        with open(device_path, "rb") as f:
            images.append(f.read())
    image = images[0]
    layout = parse_geometry(image[RESERVED:])
    assert image[RESERVED:RESERVED + 52] == image[RESERVED + GEOMETRY_ROOM:][:52]
    copies = [image[RESERVED + 2 * GEOMETRY_ROOM + i * layout.max_size:][:layout.max_size]
              for i in range(2 * layout.slots)]
    assert all(c == copies[0] for c in copies), "metadata copies differ"
    parse_metadata(copies[slot], layout)
    assert len(layout.devices) == len(images), "one file per block device"
    used = []
    for p in layout.partitions:
        for e in p.extents:
            if e.kind == LINEAR:
                device = layout.devices[e.device]
                assert device.first_sector <= e.start and \
                    (e.start + e.sectors) * SECTOR <= device.size
                used.append((e.device, e.start, e.start + e.sectors))
    used.sort()
    assert all(a[0] != b[0] or a[2] <= b[1] for a, b in zip(used, used[1:])), "extents overlap"
    assert layout.devices[0].first_sector * SECTOR >= layout.metadata_end()

    def content(name):
        out = b""
        for e in layout.partition(name).extents:
            length = e.sectors * SECTOR
            out += images[e.device][e.start * SECTOR:][:length] if e.kind == LINEAR \
                else b"\0" * length
        return out

    return layout, content
