// The compression formats of Android's ramdisks and kernels, as streams.
//
// Reading takes concatenated members (gzip members, lz4 frames and legacy
// streams, xz streams, bzip2 streams, zstd frames) as one stream, and zero
// bytes after the last member as padding; anything else is a Failure.
//
// Writing uses the settings of Android's build tools:
//   gzip        level 9, no name and no time in the header (gzip -9 -n)
//   lz4         frame format, level 12, 4 MiB blocks, content checksum
//   lz4_legacy  legacy format in 8 MiB blocks at level 12 (lz4 -l -12), what
//               older kernels can read
//   xz          preset 6 with a CRC32 check (xz --check=crc32): the kernel's
//               decoder knows no other check
//   lzma        the "alone" format at preset 6 (lzma -6)
//   bzip2       900 KiB blocks (bzip2 -9)
//   zstd        level 19 with a content checksum
#pragma once

#include "io/stream.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace tandrel::kit {

enum class CompressionFormat { None, Gzip, Lz4Frame, Lz4Legacy, Xz, Lzma, Bzip2, Zstd };

// The format whose magic number `head` (the first bytes of the data, 16 are
// plenty) starts with; None when unknown.
CompressionFormat DetectCompression(std::span<const std::uint8_t> head);
// "none", "gzip", "lz4", "lz4_legacy", "xz", "lzma", "bzip2", "zstd".
std::string_view CompressionName(CompressionFormat format);
std::optional<CompressionFormat> CompressionFromName(std::string_view name);

// The decompressed size the data's own header or trailer records, where its
// format has one: gzip's last four bytes (the size modulo 4 GiB of its last
// member), the size field of lzma's header, of the first lz4 frame or zstd
// frame; nothing for the others or when not recorded. `head` is the data's
// start (32 bytes are plenty), `tail` its last bytes. A lower bound of the
// true size for honest data; hostile data may say anything.
std::optional<std::uint64_t> DeclaredPlainSize(CompressionFormat format,
                                               std::span<const std::uint8_t> head,
                                               std::span<const std::uint8_t> tail);

// A reader of the decompressed data of `compressed`; it throws a Failure on
// damaged or cut-short data.
std::unique_ptr<ByteReader> MakeDecompressingReader(CompressionFormat format,
                                                    ByteReader& compressed);

class CompressingWriter : public ByteWriter {
  public:
    // Ends the compressed data; nothing may be written afterwards.
    virtual void Finish() = 0;
};
std::unique_ptr<CompressingWriter> MakeCompressingWriter(CompressionFormat format,
                                                         ByteWriter& compressed);

void Decompress(CompressionFormat format, ByteReader& in, ByteWriter& out);
void Compress(CompressionFormat format, ByteReader& in, ByteWriter& out);

} // namespace tandrel::kit
