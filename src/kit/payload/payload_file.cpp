/*
 * Opens a payload.bin given directly or found as a top-level entry of a zip, checks its 24-byte
 * header and reads its manifest. OpenPayload tells the two apart by their first four bytes and
 * wraps the file in FilePayloadBytes or ZipPayloadBytes. Both sit behind PayloadBytes, so the
 * header, the manifest and all later data go through one ReadAt. RequireInside checks each read
 * against the known size before any bytes are fetched. A deflated zip entry has a single forward
 * stream, so its reads must come at rising offsets, and the bytes in the gaps are inflated and
 * dropped.
 */
#include "payload/payload_file.h"

#include "console/console.h"
#include "core/failure.h"
#include "core/little_endian.h"
#include "io/file.h"
#include "zip/zip_archive.h"

#include <algorithm>
#include <vector>

namespace tandrel::kit {
namespace {

constexpr std::uint8_t kMagic[] = {'C', 'r', 'A', 'U'};
constexpr std::uint8_t kZipMagic[] = {'P', 'K', 3, 4};
constexpr std::uint64_t kSupportedVersion = 2;
constexpr std::string_view kPayloadEntry = "payload.bin";
// Gaps are inflated through a scratch buffer of at most 1 MiB, so a long skip uses bounded memory.
constexpr std::size_t kSkipPiece = std::size_t{1} << 20;

// Refuses a read of `length` bytes at `offset` past the end of `size` bytes.
void RequireInside(std::uint64_t offset, std::uint64_t length, std::uint64_t size,
                   const std::string& name) {
    // Written as a subtraction so that offset + length cannot wrap. For example, offset 10 with
    // length 2^64-5 and size 100 fails on length > 90 instead of overflowing to a small sum.
    if (offset > size || length > size - offset) {
        throw Failure(name + " 太短：需要读取第 " + std::to_string(offset) + " 字节起的 " +
                      std::to_string(length) + " 字节，而它只有 " + std::to_string(size) + " 字节");
    }
}

// A payload.bin on its own.
class FilePayloadBytes : public PayloadBytes {
  public:
    // The size is taken once here, and every later read is checked against this stored value.
    explicit FilePayloadBytes(File file) : file_(std::move(file)), size_(file_.Size()) {}
    bool InOrderOnly() const override { return false; }
    std::uint64_t Size() const override { return size_; }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        RequireInside(offset, buffer.size(), size_, file_.Path());
        file_.ReadExactAt(offset, buffer);
    }

  private:
    File file_;
    std::uint64_t size_;
};

// Returns the first entry of kind File whose name equals payload.bin exactly. Names are compared
// whole, so a name with any prefix does not match; returns null when there is none.
const ZipEntry* PayloadEntryOf(const ZipReader& reader) {
    for (const ZipEntry& entry : reader.Entries()) {
        if (entry.kind == ZipEntryKind::File && entry.name == kPayloadEntry) {
            return &entry;
        }
    }
    return nullptr;
}

// Copies the entry out by value, or throws when the archive has no such entry.
ZipEntry FindPayloadEntry(const ZipReader& reader, const std::string& path) {
    if (const ZipEntry* entry = PayloadEntryOf(reader)) {
        return *entry;
    }
    throw Failure("ZIP 文件 " + path + " 中没有 payload.bin（只有 A/B 分区设备的卡刷包带它）");
}

// payload.bin inside an OTA zip: a stored entry read in place at its
// offsets, a deflated one inflated in order.
class ZipPayloadBytes : public PayloadBytes {
  public:
    // The initializers depend on each other in declaration order: input_ reads file_, reader_
    // reads input_, and entry_ is found through reader_. Method 0 means stored, so the bytes are
    // read in place at entry_.dataOffset; any other method opens an inflating stream.
    ZipPayloadBytes(File file, const std::string& path)
        : file_(std::move(file)), input_(file_), reader_(input_, path),
          entry_(FindPayloadEntry(reader_, path)), name_(path + " 中的 payload.bin") {
        if (entry_.method != 0) {
            stream_ = reader_.OpenData(entry_);
        }
    }
    // Only a compressed entry, which has a stream, limits readers to forward order.
    bool InOrderOnly() const override { return stream_ != nullptr; }
    std::uint64_t Size() const override { return entry_.size; }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        RequireInside(offset, buffer.size(), entry_.size, name_);
        if (stream_ == nullptr) {
            file_.ReadExactAt(entry_.dataOffset + offset, buffer);
            return;
        }
        // position_ is the offset just past the last read, and the stream cannot go back before
        // it.
        if (offset < position_) {
            throw Failure(name_ + " 在 ZIP 中是压缩存放的，只能按顺序读取一遍，而第 " +
                          std::to_string(offset) + " 字节已经读过");
        }
        // Inflates and discards the bytes between the previous read and this one. For example,
        // position_ 100 and offset 150 skip 50 bytes, and a read that starts exactly at position_
        // skips none.
        Skip(offset - position_);
        if (ReadFully(*stream_, buffer) != buffer.size()) {
            throw Failure(name_ + " 的数据比记录的大小少");
        }
        // Records where the next read may start.
        position_ = offset + buffer.size();
    }

  private:
    void Skip(std::uint64_t length) {
        // The buffer takes the smaller of the gap and kSkipPiece, so a short skip does not
        // allocate a full megabyte. A zero gap allocates nothing, and the loop does not run.
        std::vector<std::uint8_t> scratch(
            static_cast<std::size_t>(std::min<std::uint64_t>(length, kSkipPiece)));
        while (length > 0) {
            // ThrowIfStopRequested is polled once per piece.
            ThrowIfStopRequested();
            const std::span<std::uint8_t> piece = std::span(scratch).first(
                static_cast<std::size_t>(std::min<std::uint64_t>(length, scratch.size())));
            // A short read means the stream ended before the size the entry records.
            if (ReadFully(*stream_, piece) != piece.size()) {
                throw Failure(name_ + " 的数据比记录的大小少");
            }
            length -= piece.size();
        }
    }

    File file_;
    ZipFileInput input_;
    ZipReader reader_;
    ZipEntry entry_;
    std::string name_;
    // Declared after reader_ and input_, so it is destroyed before them.
    std::unique_ptr<ByteReader> stream_; // reads through reader_ and input_
    std::uint64_t position_ = 0;
};

// Returns false when head is shorter than the magic, as with a file of fewer than four bytes.
bool StartsWith(std::span<const std::uint8_t> head, std::span<const std::uint8_t> magic) {
    return head.size() >= magic.size() && std::equal(magic.begin(), magic.end(), head.begin());
}

} // namespace

// Reads 8 bytes at offset 4 for the version, 8 bytes at 12 for the manifest size and 4 bytes at 20
// for the signature size, which fills all 24 header bytes.
PayloadHeader ParsePayloadHeader(std::span<const std::uint8_t, kPayloadHeaderSize> bytes,
                                 const std::string& name) {
    if (!StartsWith(bytes, kMagic)) {
        throw Failure(name + " 不是 payload.bin（开头不是 CrAU）");
    }
    PayloadHeader header;
    header.version = Be64(&bytes[4]);
    header.manifestSize = Be64(&bytes[12]);
    header.signatureSize = Be32(&bytes[20]);
    if (header.version != kSupportedVersion) {
        throw Failure(name + " 的格式版本为 " + std::to_string(header.version) +
                      "，只支持版本 2（Android 8 起的 A/B 更新包）");
    }
    // Checked here so that an oversized manifest is refused before any buffer is allocated for it.
    if (header.manifestSize > kMaxManifestSize) {
        throw Failure(name + " 的清单有 " + std::to_string(header.manifestSize) +
                      " 字节，超过上限 " + std::to_string(kMaxManifestSize) + " 字节");
    }
    return header;
}

// Covers everything after the header, manifest and signature. OpenPayload has already checked that
// the manifest and signature lie within Size.
std::uint64_t PayloadFile::BlobBytes() const {
    return bytes->Size() - header.BlobsOffset();
}

// Builds a zip reader only to look up the entry; no payload bytes are read.
bool ZipHoldsPayload(const std::string& path) {
    File file = File::OpenRead(path);
    ZipFileInput input(file);
    const ZipReader reader(input, path);
    return PayloadEntryOf(reader) != nullptr;
}

PayloadFile OpenPayload(const std::string& path) {
    File file = File::OpenRead(path);
    // A file shorter than four bytes leaves got below 4, so both magic checks fail and the file is
    // refused.
    std::uint8_t head[4] = {};
    const std::size_t got = file.ReadAt(0, head);
    PayloadFile payload;
    if (StartsWith(std::span(head, got), kMagic)) {
        payload.name = path;
        payload.bytes = std::make_unique<FilePayloadBytes>(std::move(file));
    } else if (StartsWith(std::span(head, got), kZipMagic)) {
        payload.name = path + " 中的 payload.bin";
        payload.bytes = std::make_unique<ZipPayloadBytes>(std::move(file), path);
    } else {
        throw Failure(path + " 既不是 payload.bin（开头应为 CrAU）也不是 ZIP 文件");
    }
    PayloadBytes& bytes = *payload.bytes;
    std::array<std::uint8_t, kPayloadHeaderSize> header{};
    // Checked before ReadAt so that a short payload is reported under payload.name.
    RequireInside(0, header.size(), bytes.Size(), payload.name);
    bytes.ReadAt(0, header);
    payload.header = ParsePayloadHeader(header, payload.name);
    // The manifest and signature must both fit before any manifest bytes are read; the signature
    // itself is only bounds-checked here. The manifest size is capped at 64 MiB and the signature
    // size is 32-bit, so the sum cannot overflow.
    RequireInside(kPayloadHeaderSize, payload.header.manifestSize + payload.header.signatureSize,
                  bytes.Size(), payload.name);
    std::vector<std::uint8_t> manifest(static_cast<std::size_t>(payload.header.manifestSize));
    bytes.ReadAt(kPayloadHeaderSize, manifest);
    payload.manifest = ParsePayloadManifest(std::move(manifest));
    return payload;
}

} // namespace tandrel::kit
