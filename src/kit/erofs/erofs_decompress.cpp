/*
 * Decodes one EROFS compressed cluster, with DecodeErofsCluster dispatching to one helper per
 * library. Each helper either fills the caller's output span completely or throws an ErofsDamage
 * failure: ThrowMalformed for data the library rejects, ThrowShort for too few bytes. Where a
 * decoder can stop because output is full rather than because the input ended, that counts as
 * success, so a cluster may hold more than the extent needs. Decoder state is freed by unique_ptr
 * owners, so the throws leave nothing allocated.
 */
#include "erofs/erofs_decompress.h"

#include <lz4.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <string>

namespace tandrel::kit {
namespace {

// Used when the image's lzma configuration gives a dictionary size of zero.
constexpr std::uint32_t kDefaultLzmaDictionary = 8 << 20;
// A negative window for zlib's inflateInit2 selects raw deflate, with no zlib header or checksum,
// and a 2^15-byte window.
constexpr int kRawDeflateWindow = -15;
// The zstd decoder refuses frames that need a window beyond 2^24 bytes (16 MiB) instead of
// allocating one.
constexpr int kMaxZstdWindowLog = 24;

[[noreturn]] void ThrowShort(ErofsAlgorithm algorithm, std::size_t got, std::size_t wanted) {
    throw ErofsDamage(ErofsAlgorithmName(algorithm) + " 压缩簇只解出 " + std::to_string(got) +
                      " 字节，应为 " + std::to_string(wanted) + " 字节");
}

[[noreturn]] void ThrowMalformed(ErofsAlgorithm algorithm, const std::string& why) {
    throw ErofsDamage(ErofsAlgorithmName(algorithm) + " 压缩簇无法解压（" + why + "）");
}

// A cluster that holds just the extent (the usual case) decodes in one go;
// the partial decoder, several times slower, stops within longer ones.
void DecodeLz4(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    // The full decoder returns the count only when the block ends exactly at output's end. A
    // cluster holding more than output fits makes it fail with a negative result, and decoding
    // falls through to the partial decoder.
    const int whole = LZ4_decompress_safe(
        reinterpret_cast<const char*>(input.data()), reinterpret_cast<char*>(output.data()),
        static_cast<int>(input.size()), static_cast<int>(output.size()));
    if (whole >= 0 && static_cast<std::size_t>(whole) == output.size()) {
        return;
    }
    // The partial decoder stops once output.size() bytes exist. For example, a cluster decoding to
    // 16 KiB for an extent that needs 4 KiB yields 4096 here and succeeds.
    const int got = LZ4_decompress_safe_partial(
        reinterpret_cast<const char*>(input.data()), reinterpret_cast<char*>(output.data()),
        static_cast<int>(input.size()), static_cast<int>(output.size()),
        static_cast<int>(output.size()));
    if (got < 0) {
        ThrowMalformed(ErofsAlgorithm::Lz4, "数据无效");
    }
    if (static_cast<std::size_t>(got) != output.size()) {
        ThrowShort(ErofsAlgorithm::Lz4, static_cast<std::size_t>(got), output.size());
    }
}

void DecodeMicroLzma(const ErofsCompression& compression, std::span<const std::uint8_t> input,
                     std::span<std::uint8_t> output) {
    lzma_stream stream = LZMA_STREAM_INIT;
    const std::uint32_t dictionary = compression.lzmaDictionarySize != 0
                                         ? compression.lzmaDictionarySize
                                         : kDefaultLzmaDictionary;
    // Passing false tells liblzma that output.size() is only an upper bound, so the avail_out
    // check below is what requires a full output. The dictionary is raised to at least 4096 bytes.
    if (lzma_microlzma_decoder(&stream, input.size(), output.size(), false,
                               std::max<std::uint32_t>(dictionary, 4096)) != LZMA_OK) {
        ThrowMalformed(ErofsAlgorithm::Lzma, "解码器无法启动");
    }
    // Created only after a successful init, so lzma_end runs on every later path, throws included.
    const std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> owner(&stream, lzma_end);
    stream.next_in = input.data();
    stream.avail_in = input.size();
    stream.next_out = output.data();
    stream.avail_out = output.size();
    const lzma_ret result = lzma_code(&stream, LZMA_FINISH);
    // LZMA_OK and LZMA_BUF_ERROR also pass, since decoding may stop because output filled before
    // the stream ended.
    if (result != LZMA_STREAM_END && result != LZMA_OK && result != LZMA_BUF_ERROR) {
        ThrowMalformed(ErofsAlgorithm::Lzma, "错误 " + std::to_string(result));
    }
    if (stream.avail_out != 0) {
        ThrowShort(ErofsAlgorithm::Lzma, output.size() - stream.avail_out, output.size());
    }
}

void DecodeDeflate(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    z_stream stream{};
    if (inflateInit2(&stream, kRawDeflateWindow) != Z_OK) {
        ThrowMalformed(ErofsAlgorithm::Deflate, "解码器无法启动");
    }
    const std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&stream, inflateEnd);
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    // One Z_FINISH call is enough because all input and the whole output are given at once. Z_OK
    // or Z_BUF_ERROR then mean output filled before the stream's end, which is accepted.
    const int result = inflate(&stream, Z_FINISH);
    if (result != Z_STREAM_END && result != Z_OK && result != Z_BUF_ERROR) {
        ThrowMalformed(ErofsAlgorithm::Deflate, stream.msg != nullptr ? stream.msg : "数据无效");
    }
    if (stream.avail_out != 0) {
        ThrowShort(ErofsAlgorithm::Deflate, output.size() - stream.avail_out, output.size());
    }
}

void DecodeZstd(std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    const std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(),
                                                                               ZSTD_freeDStream);
    if (!stream || ZSTD_isError(ZSTD_DCtx_setParameter(stream.get(), ZSTD_d_windowLogMax,
                                                       kMaxZstdWindowLog))) {
        ThrowMalformed(ErofsAlgorithm::Zstd, "解码器无法启动");
    }
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    while (out.pos < out.size) {
        // The sum of both positions detects a call that made no progress, which on truncated input
        // would otherwise loop forever.
        const std::size_t before = in.pos + out.pos;
        const std::size_t result = ZSTD_decompressStream(stream.get(), &out, &in);
        if (ZSTD_isError(result)) {
            ThrowMalformed(ErofsAlgorithm::Zstd, ZSTD_getErrorName(result));
        }
        if (result == 0 || in.pos + out.pos == before) {
            break; // the frame ended, or nothing more comes of the input
        }
    }
    if (out.pos != out.size) {
        ThrowShort(ErofsAlgorithm::Zstd, out.pos, out.size);
    }
}

} // namespace

void DecodeErofsCluster(ErofsAlgorithm algorithm, const ErofsCompression& compression,
                        std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    switch (algorithm) {
    case ErofsAlgorithm::Lz4:
        DecodeLz4(input, output);
        return;
    case ErofsAlgorithm::Lzma:
        DecodeMicroLzma(compression, input, output);
        return;
    case ErofsAlgorithm::Deflate:
        DecodeDeflate(input, output);
        return;
    case ErofsAlgorithm::Zstd:
        DecodeZstd(input, output);
        return;
    }
    // Reached only for a value outside the four enumerators, whose name then prints as "?".
    ThrowMalformed(algorithm, "未知的算法");
}

} // namespace tandrel::kit
