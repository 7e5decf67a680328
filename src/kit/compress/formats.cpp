/*
 * Detects, decodes and encodes the compressed formats the kit handles: gzip, lz4 frame and legacy,
 * xz, lzma alone, bzip2 and zstd. kFormats maps each format to its name, its starting bytes and
 * whether members may follow one another, and is indexed by the enum's value. Decoding goes
 * through DecodingReader, which draws input from an InputWindow and feeds it to one library's
 * MemberDecoder. At each member's end it skips zero padding, then either stops or restarts the
 * decoder for a further member. Encoding goes through a CompressingWriter, most of them run by
 * SteppedWriter's loop over one 1 MiB output buffer; Finish must be called to complete the stream.
 */
#include "compress/formats.h"

#include "console/console.h"
#include "core/failure.h"
#include "core/little_endian.h"

#include <bzlib.h>
#include <lz4.h>
#include <lz4frame.h>
#include <lz4hc.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <vector>

namespace tandrel::kit {
namespace {

// One MiB: the size of the input window and of each encoder's output buffer.
constexpr std::size_t kChunk = std::size_t{1} << 20;
// The largest plain size of one legacy lz4 block, used both for decoding and for encoding.
constexpr std::size_t kLegacyBlock = std::size_t{8} << 20;
// The kLz4LegacyMagic bytes read as a little-endian 32-bit value, which is how Le32 reads each
// field of that format.
constexpr std::uint32_t kLegacyMagic = 0x184C2102;
// What an xz or lzma header may ask of memory before it is refused.
constexpr std::uint64_t kDecoderMemoryLimit = std::uint64_t{512} << 20;
// zlib and bzip2 count in 32 bits.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

constexpr std::uint8_t kGzipMagic[] = {0x1F, 0x8B};
constexpr std::uint8_t kLz4FrameMagic[] = {0x04, 0x22, 0x4D, 0x18};
constexpr std::uint8_t kLz4LegacyMagic[] = {0x02, 0x21, 0x4C, 0x18};
constexpr std::uint8_t kXzMagic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};
// An lzma "alone" header has no magic: these are the usual properties byte
// (lc=3, lp=0, pb=2) and the low bytes of a dictionary size.
constexpr std::uint8_t kLzmaStart[] = {0x5D, 0x00, 0x00};
constexpr std::uint8_t kBzip2Magic[] = {'B', 'Z', 'h'};
constexpr std::uint8_t kZstdMagic[] = {0x28, 0xB5, 0x2F, 0xFD};

// One row of kFormats.
struct FormatInfo {
    CompressionFormat format;
    std::string_view name;
    std::span<const std::uint8_t> start; // the bytes it is told by
    bool membersConcatenate;             // whether another member may follow one
};

// In the order of CompressionFormat.
constexpr FormatInfo kFormats[] = {
    {CompressionFormat::None, "none", {}, false},
    {CompressionFormat::Gzip, "gzip", kGzipMagic, true},
    {CompressionFormat::Lz4Frame, "lz4", kLz4FrameMagic, true},
    {CompressionFormat::Lz4Legacy, "lz4_legacy", kLz4LegacyMagic, true},
    {CompressionFormat::Xz, "xz", kXzMagic, true},
    {CompressionFormat::Lzma, "lzma", kLzmaStart, false},
    {CompressionFormat::Bzip2, "bzip2", kBzip2Magic, true},
    {CompressionFormat::Zstd, "zstd", kZstdMagic, true},
};

// Indexes kFormats by the enum's numeric value, so a format placed out of order in the table would
// pick up another format's row.
const FormatInfo& InfoOf(CompressionFormat format) {
    return kFormats[static_cast<std::size_t>(format)];
}

std::string NameOf(CompressionFormat format) {
    return std::string(InfoOf(format).name);
}

[[noreturn]] void ThrowDamaged(CompressionFormat format, std::string_view detail) {
    std::string message = NameOf(format) + " 数据已损坏";
    if (!detail.empty()) {
        message += "（" + std::string(detail) + "）";
    }
    throw Failure(message);
}

[[noreturn]] void ThrowTruncated(CompressionFormat format) {
    throw Failure(NameOf(format) + " 数据不完整：文件在压缩流结束之前就结束了");
}

[[noreturn]] void ThrowOutOfMemory(CompressionFormat format) {
    throw Failure("内存不足，无法处理 " + NameOf(format) + " 数据");
}

// A span larger than 1 GiB is offered 1 GiB at a time. The libraries report how much they took, so
// the remainder goes in later calls.
unsigned Clamp32(std::size_t size) {
    return static_cast<unsigned>(std::min(size, kMaxPiece));
}

// The compressed input in pieces, with a look ahead at what follows a member.
class InputWindow {
  public:
    explicit InputWindow(ByteReader& input) : input_(input) {}

    // The bytes not taken yet; empty only at the end of the input.
    std::span<const std::uint8_t> Bytes() {
        if (begin_ == end_ && !ended_) {
            begin_ = 0;
            end_ = input_.Read(buffer_);
            ended_ = end_ == 0;
        }
        return std::span<const std::uint8_t>(buffer_).subspan(begin_, end_ - begin_);
    }
    // count must not exceed the size of the span Bytes last returned.
    void Take(std::size_t count) { begin_ += count; }

    // Whether what follows starts with `magic`; nothing is taken.
    bool StartsWith(std::span<const std::uint8_t> magic) {
        // Moves the unread bytes to the front, then tops up the buffer until the magic fits or the
        // input ends. The 1 MiB buffer always has room for magic of at most 6 bytes.
        if (end_ - begin_ < magic.size()) {
            std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                      buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
            end_ -= begin_;
            begin_ = 0;
            // A single read may return fewer bytes than asked for, so reading repeats.
            while (end_ < magic.size() && !ended_) {
                const std::size_t count = input_.Read(std::span(buffer_).subspan(end_));
                ended_ = count == 0;
                end_ += count;
            }
        }
        // If the input ends first, fewer bytes than the magic remain and the answer is false.
        return end_ - begin_ >= magic.size() &&
               std::equal(magic.begin(), magic.end(),
                          buffer_.begin() + static_cast<std::ptrdiff_t>(begin_));
    }

    // Takes the zero bytes that follow.
    void SkipZeros() {
        // Each pass takes the leading zeros of the current bytes. It stops at the first nonzero
        // byte, which is left untaken, or at the end of the input.
        for (std::span<const std::uint8_t> bytes = Bytes(); !bytes.empty(); bytes = Bytes()) {
            const auto nonZero =
                std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
            Take(static_cast<std::size_t>(nonZero - bytes.begin()));
            if (nonZero != bytes.end()) {
                return;
            }
        }
    }

  private:
    ByteReader& input_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kChunk);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

// What one Decode call did. A step with neither consumed nor produced bytes, and no member end,
// means no progress.
struct DecodeStep {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool memberEnded = false;
};

// One library's decoder, fed what the input window holds.
class MemberDecoder {
  public:
    virtual ~MemberDecoder() = default;
    // Decodes from `input` (empty once the input has ended) into `output`.
    virtual DecodeStep Decode(std::span<const std::uint8_t> input,
                              std::span<std::uint8_t> output) = 0;
    // Gets ready for a further member.
    virtual void Restart() = 0;
};

class GzipDecoder : public MemberDecoder {
  public:
    GzipDecoder() {
        // Window bits 15 plus 16 tell zlib to expect a gzip header and trailer around the deflate
        // data.
        if (inflateInit2(&stream_, 15 + 16) != Z_OK) {
            ThrowOutOfMemory(CompressionFormat::Gzip);
        }
    }
    ~GzipDecoder() override { inflateEnd(&stream_); }

    DecodeStep Decode(std::span<const std::uint8_t> input,
                      std::span<std::uint8_t> output) override {
        stream_.next_in = const_cast<Bytef*>(input.data());
        stream_.avail_in = Clamp32(input.size());
        stream_.next_out = output.data();
        stream_.avail_out = Clamp32(output.size());
        const unsigned inputGiven = stream_.avail_in;
        const unsigned outputGiven = stream_.avail_out;
        const int result = inflate(&stream_, Z_NO_FLUSH);
        // Z_BUF_ERROR only means no progress was possible; DecodingReader turns a step without
        // progress into a truncated or damaged error.
        if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
            ThrowDamaged(CompressionFormat::Gzip, stream_.msg != nullptr ? stream_.msg : "");
        }
        // Both counts come from how far avail_in and avail_out fell during the call.
        return {inputGiven - stream_.avail_in, outputGiven - stream_.avail_out,
                result == Z_STREAM_END};
    }
    // inflateReset prepares the same stream for the next gzip member.
    void Restart() override { inflateReset(&stream_); }

  private:
    z_stream stream_{};
};

// xz streams, and the lzma "alone" format.
class LzmaDecoder : public MemberDecoder {
  public:
    // The constructor sets up the library decoder through Restart.
    explicit LzmaDecoder(CompressionFormat format) : format_(format) { Restart(); }
    ~LzmaDecoder() override { lzma_end(&stream_); }

    DecodeStep Decode(std::span<const std::uint8_t> input,
                      std::span<std::uint8_t> output) override {
        stream_.next_in = input.data();
        stream_.avail_in = input.size();
        stream_.next_out = output.data();
        stream_.avail_out = output.size();
        const lzma_ret result = lzma_code(&stream_, LZMA_RUN);
        if (result == LZMA_MEMLIMIT_ERROR || result == LZMA_MEM_ERROR) {
            throw Failure(NameOf(format_) + " 数据要求的内存过多，文件可能已损坏");
        }
        // LZMA_BUF_ERROR, like zlib's, is a stall rather than an error; it is judged by the
        // caller.
        if (result != LZMA_OK && result != LZMA_STREAM_END && result != LZMA_BUF_ERROR) {
            ThrowDamaged(format_, "");
        }
        return {input.size() - stream_.avail_in, output.size() - stream_.avail_out,
                result == LZMA_STREAM_END};
    }
    // Initialises the xz or lzma alone decoder with the 512 MiB limit. The xz decoder gets no
    // flags, so each xz stream ends a member and DecodingReader handles the concatenation.
    void Restart() override {
        const lzma_ret result = format_ == CompressionFormat::Xz
                                    ? lzma_stream_decoder(&stream_, kDecoderMemoryLimit, 0)
                                    : lzma_alone_decoder(&stream_, kDecoderMemoryLimit);
        if (result != LZMA_OK) {
            ThrowOutOfMemory(format_);
        }
    }

  private:
    CompressionFormat format_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

class Bzip2Decoder : public MemberDecoder {
  public:
    Bzip2Decoder() { Start(); }
    ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&stream_); }

    DecodeStep Decode(std::span<const std::uint8_t> input,
                      std::span<std::uint8_t> output) override {
        stream_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(input.data()));
        stream_.avail_in = Clamp32(input.size());
        stream_.next_out = reinterpret_cast<char*>(output.data());
        stream_.avail_out = Clamp32(output.size());
        const unsigned inputGiven = stream_.avail_in;
        const unsigned outputGiven = stream_.avail_out;
        const int result = BZ2_bzDecompress(&stream_);
        if (result != BZ_OK && result != BZ_STREAM_END) {
            ThrowDamaged(CompressionFormat::Bzip2, "");
        }
        return {inputGiven - stream_.avail_in, outputGiven - stream_.avail_out,
                result == BZ_STREAM_END};
    }
    // bzip2 has no reset call, so the stream is ended and initialised again.
    void Restart() override {
        BZ2_bzDecompressEnd(&stream_);
        Start();
    }

  private:
    // The struct is zeroed first so bzip2 uses its default allocator; verbosity 0 and small 0
    // select quiet, full-memory decoding.
    void Start() {
        stream_ = bz_stream{};
        if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) {
            ThrowOutOfMemory(CompressionFormat::Bzip2);
        }
    }
    bz_stream stream_{};
};

class ZstdDecoder : public MemberDecoder {
  public:
    ZstdDecoder() : context_(ZSTD_createDCtx()) {
        if (context_ == nullptr) {
            ThrowOutOfMemory(CompressionFormat::Zstd);
        }
    }
    ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

    DecodeStep Decode(std::span<const std::uint8_t> input,
                      std::span<std::uint8_t> output) override {
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        ZSTD_outBuffer out{output.data(), output.size(), 0};
        const std::size_t result = ZSTD_decompressStream(context_, &out, &in);
        if (ZSTD_isError(result)) {
            ThrowDamaged(CompressionFormat::Zstd, ZSTD_getErrorName(result));
        }
        // A return of 0 from ZSTD_decompressStream means a frame was fully decoded and flushed.
        return {in.pos, out.pos, result == 0};
    }
    // Resetting only the session keeps the context's parameters for the next frame.
    void Restart() override { ZSTD_DCtx_reset(context_, ZSTD_reset_session_only); }

  private:
    ZSTD_DCtx* context_;
};

class Lz4FrameDecoder : public MemberDecoder {
  public:
    Lz4FrameDecoder() {
        if (LZ4F_isError(LZ4F_createDecompressionContext(&context_, LZ4F_VERSION))) {
            ThrowOutOfMemory(CompressionFormat::Lz4Frame);
        }
    }
    ~Lz4FrameDecoder() override { LZ4F_freeDecompressionContext(context_); }

    DecodeStep Decode(std::span<const std::uint8_t> input,
                      std::span<std::uint8_t> output) override {
        std::size_t produced = output.size();
        std::size_t consumed = input.size();
        const std::size_t result =
            LZ4F_decompress(context_, output.data(), &produced, input.data(), &consumed, nullptr);
        if (LZ4F_isError(result)) {
            ThrowDamaged(CompressionFormat::Lz4Frame, LZ4F_getErrorName(result));
        }
        // LZ4F_decompress returns 0 once a frame has ended.
        return {consumed, produced, result == 0};
    }
    // The context starts afresh by itself once a frame has ended.
    void Restart() override {}

  private:
    LZ4F_dctx* context_ = nullptr;
};

// The legacy format: a magic number, then blocks, each a 32-bit size and that
// many bytes that decompress to at most 8 MiB. The magic number where a size
// would be starts a further stream; a size of 0 or the end of the input ends.
class Lz4LegacyDecoder : public MemberDecoder {
  public:
    // A state machine. Each call does the work of the current stage only, so a step either takes
    // input or gives output, never both.
    DecodeStep Decode(std::span<const std::uint8_t> input,
                      std::span<std::uint8_t> output) override {
        switch (stage_) {
        case Stage::Magic:
        case Stage::Size:
            return ReadField(input);
        case Stage::Block:
            return ReadBlock(input);
        case Stage::Output:
            return WritePlain(output);
        }
        return {};
    }
    void Restart() override { stage_ = Stage::Magic; }

  private:
    enum class Stage { Magic, Size, Block, Output };

    DecodeStep ReadField(std::span<const std::uint8_t> input) {
        // With no input left: if a size field was under way and every byte gathered so far is
        // zero, including the case of none, the stream ends here. Any other stage gives a step
        // with no progress, which is reported as truncation. Example: input ending after two zero
        // bytes of a size field ends the member.
        if (input.empty()) {
            // The input may end at a block boundary, or inside zero padding.
            const bool atEnd =
                stage_ == Stage::Size && std::all_of(field_.begin(), field_.begin() + fieldFill_,
                                                     [](std::uint8_t b) { return b == 0; });
            fieldFill_ = 0;
            return {0, 0, atEnd};
        }
        // Gathers the 4-byte field across calls, since the input may split it.
        const std::size_t count = std::min(field_.size() - fieldFill_, input.size());
        std::copy_n(input.begin(), count, field_.begin() + static_cast<std::ptrdiff_t>(fieldFill_));
        fieldFill_ += count;
        DecodeStep step{count, 0, false};
        if (fieldFill_ < field_.size()) {
            return step;
        }
        fieldFill_ = 0;
        const std::uint32_t value = Le32(field_.data());
        if (stage_ == Stage::Magic) {
            if (value != kLegacyMagic) {
                ThrowDamaged(CompressionFormat::Lz4Legacy, "");
            }
            stage_ = Stage::Size;
        } else if (value == 0) {
            step.memberEnded = true;
        } else if (value != kLegacyMagic) {
            // A block longer than what LZ4 can produce from 8 MiB of input is refused before any
            // memory is sized to it.
            if (value > static_cast<std::uint32_t>(LZ4_compressBound(kLegacyBlock))) {
                ThrowDamaged(CompressionFormat::Lz4Legacy, "");
            }
            block_.resize(value);
            blockFill_ = 0;
            stage_ = Stage::Block;
        }
        return step;
    }

    DecodeStep ReadBlock(std::span<const std::uint8_t> input) {
        const std::size_t count = std::min(block_.size() - blockFill_, input.size());
        std::copy_n(input.begin(), count, block_.begin() + static_cast<std::ptrdiff_t>(blockFill_));
        blockFill_ += count;
        if (blockFill_ == block_.size()) {
            // The plain buffer is exactly 8 MiB, so a block that would decode to more makes
            // LZ4_decompress_safe fail.
            plain_.resize(kLegacyBlock);
            const int size = LZ4_decompress_safe(reinterpret_cast<const char*>(block_.data()),
                                                 reinterpret_cast<char*>(plain_.data()),
                                                 static_cast<int>(block_.size()),
                                                 static_cast<int>(kLegacyBlock));
            if (size < 0) {
                ThrowDamaged(CompressionFormat::Lz4Legacy, "");
            }
            plainSize_ = static_cast<std::size_t>(size);
            plainAt_ = 0;
            // A block that decodes to nothing skips the Output stage. WritePlain would otherwise
            // make a step without progress, which counts as damage.
            stage_ = plainSize_ > 0 ? Stage::Output : Stage::Size;
        }
        return {count, 0, false};
    }

    DecodeStep WritePlain(std::span<std::uint8_t> output) {
        // Copies as much of the decoded block as fits. The next size field is read only after the
        // whole block has been handed out.
        const std::size_t count = std::min(output.size(), plainSize_ - plainAt_);
        std::copy_n(plain_.begin() + static_cast<std::ptrdiff_t>(plainAt_), count, output.begin());
        plainAt_ += count;
        if (plainAt_ == plainSize_) {
            stage_ = Stage::Size;
        }
        return {0, count, false};
    }

    Stage stage_ = Stage::Magic;
    std::array<std::uint8_t, 4> field_{};
    std::size_t fieldFill_ = 0;
    std::vector<std::uint8_t> block_;
    std::size_t blockFill_ = 0;
    std::vector<std::uint8_t> plain_;
    std::size_t plainSize_ = 0;
    std::size_t plainAt_ = 0;
};

// Returns null for None; DecodingReader is never built for None, since MakeDecompressingReader
// passes it through instead.
std::unique_ptr<MemberDecoder> MakeMemberDecoder(CompressionFormat format) {
    switch (format) {
    case CompressionFormat::Gzip:
        return std::make_unique<GzipDecoder>();
    case CompressionFormat::Lz4Frame:
        return std::make_unique<Lz4FrameDecoder>();
    case CompressionFormat::Lz4Legacy:
        return std::make_unique<Lz4LegacyDecoder>();
    case CompressionFormat::Xz:
    case CompressionFormat::Lzma:
        return std::make_unique<LzmaDecoder>(format);
    case CompressionFormat::Bzip2:
        return std::make_unique<Bzip2Decoder>();
    case CompressionFormat::Zstd:
        return std::make_unique<ZstdDecoder>();
    case CompressionFormat::None:
        break;
    }
    return nullptr;
}

// Decodes member after member; zeros after the last one are padding.
class DecodingReader : public ByteReader {
  public:
    DecodingReader(CompressionFormat format, ByteReader& compressed)
        : format_(format), window_(compressed), decoder_(MakeMemberDecoder(format)) {}

    std::size_t Read(std::span<std::uint8_t> buffer) override {
        while (!finished_ && !buffer.empty()) {
            // Runs of zeros decode fast from a few bytes of input, which
            // alone would give no chance to stop.
            ThrowIfStopRequested();
            const std::span<const std::uint8_t> input = window_.Bytes();
            // Once the input has ended, window_.Bytes() is empty. Each decoder reads that as the
            // end of input.
            const DecodeStep step = decoder_->Decode(input, buffer);
            window_.Take(step.consumed);
            // A member may end in a step that also produced output. EndMember runs first so the
            // next call starts from the right state.
            if (step.memberEnded) {
                EndMember();
            } else if (step.consumed == 0 && step.produced == 0) {
                if (input.empty()) {
                    ThrowTruncated(format_);
                }
                ThrowDamaged(format_, "");
            }
            // A step that only took input, or only ended a member, loops again. The read returns 0
            // only once finished.
            if (step.produced > 0) {
                return step.produced;
            }
        }
        return 0;
    }

  private:
    // Zeros may pad a member; what follows them is a further member or nothing.
    void EndMember() {
        // Example: gzip member A, then zero padding, then member B. The zeros are taken, B's magic
        // is found, and the decoder restarts. With only zeros left, the read finishes.
        window_.SkipZeros();
        if (window_.Bytes().empty()) {
            finished_ = true;
            return;
        }
        const FormatInfo& info = InfoOf(format_);
        // StartsWith takes nothing, so the restarted decoder still sees the next member's own
        // header. Formats such as lzma alone, which cannot concatenate, treat anything nonzero
        // after the member as trailing data.
        if (!info.membersConcatenate || !window_.StartsWith(info.start)) {
            throw Failure(NameOf(format_) + " 数据之后还有多余的内容，文件可能已损坏");
        }
        decoder_->Restart();
    }

    CompressionFormat format_;
    InputWindow window_;
    std::unique_ptr<MemberDecoder> decoder_;
    bool finished_ = false;
};

class PassThroughReader : public ByteReader {
  public:
    explicit PassThroughReader(ByteReader& input) : input_(input) {}
    std::size_t Read(std::span<std::uint8_t> buffer) override { return input_.Read(buffer); }

  private:
    ByteReader& input_;
};

class PassThroughWriter : public CompressingWriter {
  public:
    explicit PassThroughWriter(ByteWriter& output) : output_(output) {}
    void Write(std::span<const std::uint8_t> bytes) override { output_.Write(bytes); }
    // Nothing is buffered, so there is nothing to end.
    void Finish() override {}

  private:
    ByteWriter& output_;
};

// What one Encode call did; done ends the Run loop.
struct EncodeStep {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool done = false;
};

// An encoder library driven in steps through one output buffer.
class SteppedWriter : public CompressingWriter {
  public:
    SteppedWriter(CompressionFormat format, ByteWriter& output)
        : format_(format), output_(output) {}

    // After Finish the stream is closed, so further writes throw.
    void Write(std::span<const std::uint8_t> bytes) override {
        if (finished_) {
            throw Failure(NameOf(format_) + " 压缩流已经结束");
        }
        Run(bytes, false);
    }
    void Finish() override {
        if (!finished_) {
            // finished_ is set only after Run returns, so a Finish that threw can be tried again.
            Run({}, true);
            finished_ = true;
        }
    }

  protected:
    // Encodes from `input` into `output`. Done means, with `finish`, that the
    // compressed data is complete, and otherwise that all of `input` was
    // taken and the library holds back no output it could give.
    virtual EncodeStep Encode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                              bool finish) = 0;
    [[noreturn]] void ThrowFailed() const { throw Failure(NameOf(format_) + " 压缩失败"); }

  private:
    // Loops until the library reports done. Each round writes what it produced and drops the
    // consumed part of the input, so input larger than one buffer's worth of output works out over
    // several rounds.
    void Run(std::span<const std::uint8_t> input, bool finish) {
        for (;;) {
            const EncodeStep step = Encode(input, buffer_, finish);
            input = input.subspan(step.consumed);
            if (step.produced > 0) {
                output_.Write(std::span(buffer_).first(step.produced));
            }
            if (step.done) {
                return;
            }
        }
    }

    CompressionFormat format_;
    ByteWriter& output_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(kChunk);
    bool finished_ = false;
};

class GzipWriter : public SteppedWriter {
  public:
    explicit GzipWriter(ByteWriter& output) : SteppedWriter(CompressionFormat::Gzip, output) {
        // zlib's own header carries no name and no time, as gzip -n writes.
        if (deflateInit2(&stream_, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            ThrowOutOfMemory(CompressionFormat::Gzip);
        }
    }
    ~GzipWriter() override { deflateEnd(&stream_); }

  protected:
    EncodeStep Encode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                      bool finish) override {
        stream_.next_in = const_cast<Bytef*>(input.data());
        stream_.avail_in = Clamp32(input.size());
        stream_.next_out = output.data();
        stream_.avail_out = Clamp32(output.size());
        const unsigned inputGiven = stream_.avail_in;
        const unsigned outputGiven = stream_.avail_out;
        const int result = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
        if (result == Z_STREAM_ERROR) {
            ThrowFailed();
        }
        const std::size_t consumed = inputGiven - stream_.avail_in;
        // Without finish, the step is done only once all input is taken and some output room is
        // left. A completely filled buffer may mean deflate holds more, so another round follows.
        return {consumed, outputGiven - stream_.avail_out,
                finish ? result == Z_STREAM_END
                       : consumed == input.size() && stream_.avail_out > 0};
    }

  private:
    z_stream stream_{};
};

class LzmaWriter : public SteppedWriter {
  public:
    explicit LzmaWriter(CompressionFormat format, ByteWriter& output)
        : SteppedWriter(format, output) {
        lzma_ret result = LZMA_OK;
        if (format == CompressionFormat::Xz) {
            // Preset 6 with a CRC32 check in the xz container.
            result = lzma_easy_encoder(&stream_, 6, LZMA_CHECK_CRC32);
        } else {
            // The lzma alone encoder takes explicit LZMA options, filled here from preset 6.
            lzma_options_lzma options{};
            if (lzma_lzma_preset(&options, 6)) {
                ThrowFailed();
            }
            result = lzma_alone_encoder(&stream_, &options);
        }
        if (result != LZMA_OK) {
            ThrowOutOfMemory(format);
        }
    }
    ~LzmaWriter() override { lzma_end(&stream_); }

  protected:
    EncodeStep Encode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                      bool finish) override {
        stream_.next_in = input.data();
        stream_.avail_in = input.size();
        stream_.next_out = output.data();
        stream_.avail_out = output.size();
        const lzma_ret result = lzma_code(&stream_, finish ? LZMA_FINISH : LZMA_RUN);
        if (result != LZMA_OK && result != LZMA_STREAM_END) {
            ThrowFailed();
        }
        return {input.size() - stream_.avail_in, output.size() - stream_.avail_out,
                finish ? result == LZMA_STREAM_END
                       : stream_.avail_in == 0 && stream_.avail_out > 0};
    }

  private:
    lzma_stream stream_ = LZMA_STREAM_INIT;
};

class Bzip2Writer : public SteppedWriter {
  public:
    explicit Bzip2Writer(ByteWriter& output) : SteppedWriter(CompressionFormat::Bzip2, output) {
        if (BZ2_bzCompressInit(&stream_, 9, 0, 0) != BZ_OK) {
            ThrowOutOfMemory(CompressionFormat::Bzip2);
        }
    }
    ~Bzip2Writer() override { BZ2_bzCompressEnd(&stream_); }

  protected:
    EncodeStep Encode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                      bool finish) override {
        stream_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(input.data()));
        stream_.avail_in = Clamp32(input.size());
        stream_.next_out = reinterpret_cast<char*>(output.data());
        stream_.avail_out = Clamp32(output.size());
        const unsigned inputGiven = stream_.avail_in;
        const unsigned outputGiven = stream_.avail_out;
        const int result = BZ2_bzCompress(&stream_, finish ? BZ_FINISH : BZ_RUN);
        if (result != BZ_RUN_OK && result != BZ_FINISH_OK && result != BZ_STREAM_END) {
            ThrowFailed();
        }
        const std::size_t consumed = inputGiven - stream_.avail_in;
        return {consumed, outputGiven - stream_.avail_out,
                finish ? result == BZ_STREAM_END
                       : consumed == input.size() && stream_.avail_out > 0};
    }

  private:
    bz_stream stream_{};
};

class ZstdWriter : public SteppedWriter {
  public:
    explicit ZstdWriter(ByteWriter& output)
        : SteppedWriter(CompressionFormat::Zstd, output), context_(ZSTD_createCCtx()) {
        if (context_ == nullptr) {
            ThrowOutOfMemory(CompressionFormat::Zstd);
        }
        // Level 19, with a content checksum written at the end of the frame.
        ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, 19);
        ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1);
    }
    ~ZstdWriter() override { ZSTD_freeCCtx(context_); }

  protected:
    EncodeStep Encode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                      bool finish) override {
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        ZSTD_outBuffer out{output.data(), output.size(), 0};
        const std::size_t result =
            ZSTD_compressStream2(context_, &out, &in, finish ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(result)) {
            ThrowFailed();
        }
        // With finish, 0 means the frame is complete and flushed. Otherwise the step is done once
        // all input is taken; anything zstd still buffers comes out in later calls or at the end.
        return {in.pos, out.pos, finish ? result == 0 : in.pos == in.size};
    }

  private:
    ZSTD_CCtx* context_;
};

// The frame format, fed in pieces small enough for one output buffer.
class Lz4FrameWriter : public CompressingWriter {
  public:
    explicit Lz4FrameWriter(ByteWriter& output) : output_(output) {
        // 4 MB blocks, a content checksum and the highest HC level.
        preferences_.frameInfo.blockSizeID = LZ4F_max4MB;
        preferences_.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
        preferences_.compressionLevel = LZ4HC_CLEVEL_MAX;
        if (LZ4F_isError(LZ4F_createCompressionContext(&context_, LZ4F_VERSION))) {
            ThrowOutOfMemory(CompressionFormat::Lz4Frame);
        }
        // The buffer is sized to the worst case for one 1 MiB piece and to at least the largest
        // header, so the output of each begin, update and end call fits.
        buffer_.resize(
            std::max<std::size_t>(LZ4F_compressBound(kChunk, &preferences_), LZ4F_HEADER_SIZE_MAX));
        Emit(LZ4F_compressBegin(context_, buffer_.data(), buffer_.size(), &preferences_));
    }
    ~Lz4FrameWriter() override { LZ4F_freeCompressionContext(context_); }

    void Write(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            // Pieces are capped at 1 MiB to match the bound the buffer was sized for.
            const std::span<const std::uint8_t> piece = bytes.first(std::min(bytes.size(), kChunk));
            Emit(LZ4F_compressUpdate(context_, buffer_.data(), buffer_.size(), piece.data(),
                                     piece.size(), nullptr));
            bytes = bytes.subspan(piece.size());
        }
    }
    void Finish() override {
        if (!finished_) {
            Emit(LZ4F_compressEnd(context_, buffer_.data(), buffer_.size(), nullptr));
            finished_ = true;
        }
    }

  private:
    // result is either an error code or the number of bytes written into buffer_.
    void Emit(std::size_t result) {
        if (LZ4F_isError(result)) {
            throw Failure("lz4 压缩失败（" + std::string(LZ4F_getErrorName(result)) + "）");
        }
        output_.Write(std::span(buffer_).first(result));
    }

    ByteWriter& output_;
    LZ4F_preferences_t preferences_{};
    LZ4F_cctx* context_ = nullptr;
    std::vector<std::uint8_t> buffer_;
    bool finished_ = false;
};

class Lz4LegacyWriter : public CompressingWriter {
  public:
    // The magic is written at construction, so even an empty stream starts with it.
    explicit Lz4LegacyWriter(ByteWriter& output) : output_(output) {
        block_.reserve(kLegacyBlock);
        std::uint8_t magic[4];
        PutLe32(magic, kLegacyMagic);
        output_.Write(magic);
    }

    void Write(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            // Fills the block up to 8 MiB. Example: writing 10 MiB into an empty writer emits one
            // 8 MiB block and holds 2 MiB until more data or Finish.
            const std::size_t count = std::min(bytes.size(), kLegacyBlock - block_.size());
            block_.insert(block_.end(), bytes.begin(),
                          bytes.begin() + static_cast<std::ptrdiff_t>(count));
            bytes = bytes.subspan(count);
            if (block_.size() == kLegacyBlock) {
                WriteBlock();
            }
        }
    }
    // No zero size field is written; the stream ends with the input, which the decoder accepts as
    // an end. Calling Finish again does nothing, since the block is empty.
    void Finish() override {
        if (!block_.empty()) {
            WriteBlock();
        }
    }

  private:
    void WriteBlock() {
        // Four bytes are reserved in front for the block's size field.
        compressed_.resize(4 + static_cast<std::size_t>(LZ4_compressBound(kLegacyBlock)));
        const int size = LZ4_compress_HC(
            reinterpret_cast<const char*>(block_.data()),
            reinterpret_cast<char*>(compressed_.data() + 4), static_cast<int>(block_.size()),
            static_cast<int>(compressed_.size() - 4), LZ4HC_CLEVEL_MAX);
        if (size <= 0) {
            throw Failure("lz4_legacy 压缩失败");
        }
        // The compressed size goes into the reserved field, ahead of the block itself.
        PutLe32(compressed_.data(), static_cast<std::uint32_t>(size));
        output_.Write(std::span(compressed_).first(4 + static_cast<std::size_t>(size)));
        block_.clear();
    }

    ByteWriter& output_;
    std::vector<std::uint8_t> block_;
    std::vector<std::uint8_t> compressed_;
};

} // namespace

CompressionFormat DetectCompression(std::span<const std::uint8_t> head) {
    // Formats are tried in table order and the first match wins. A head shorter than a format's
    // starting bytes cannot match it, and None, with no starting bytes, is skipped. lzma's three
    // bytes are only the usual header values.
    for (const FormatInfo& info : kFormats) {
        if (!info.start.empty() && head.size() >= info.start.size() &&
            std::equal(info.start.begin(), info.start.end(), head.begin())) {
            return info.format;
        }
    }
    return CompressionFormat::None;
}

std::string_view CompressionName(CompressionFormat format) {
    return InfoOf(format).name;
}

std::optional<CompressionFormat> CompressionFromName(std::string_view name) {
    for (const FormatInfo& info : kFormats) {
        // Names must match exactly, as listed in kFormats.
        if (info.name == name) {
            return info.format;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> DeclaredPlainSize(CompressionFormat format,
                                               std::span<const std::uint8_t> head,
                                               std::span<const std::uint8_t> tail) {
    constexpr std::size_t kLzmaSizeField = 5;
    constexpr std::size_t kLz4FrameSizeField = 6;
    constexpr std::uint8_t kLz4ContentSizeFlag = 0x08;
    switch (format) {
    case CompressionFormat::Gzip:
        // The gzip trailer ends with the plain size modulo 2^32, and for the last member only.
        if (tail.size() >= 4) {
            return Le32(tail.data() + tail.size() - 4);
        }
        break;
    case CompressionFormat::Lzma:
        // The lzma alone header has a properties byte and a 4-byte dictionary size, then an 8-byte
        // plain size; all ones means the size is unknown.
        if (head.size() >= kLzmaSizeField + 8 &&
            Le64(head.data() + kLzmaSizeField) != ~std::uint64_t{0}) {
            return Le64(head.data() + kLzmaSizeField);
        }
        break;
    case CompressionFormat::Lz4Frame:
        // In an lz4 frame, the flag byte follows the 4-byte magic, and bit 3 says whether an
        // 8-byte content size follows the block descriptor byte at offset 5.
        if (head.size() >= kLz4FrameSizeField + 8 && (head[4] & kLz4ContentSizeFlag) != 0) {
            return Le64(head.data() + kLz4FrameSizeField);
        }
        break;
    case CompressionFormat::Zstd: {
        // zstd's own parser reads the size from the frame header, if the header declares one.
        const unsigned long long size = ZSTD_getFrameContentSize(head.data(), head.size());
        if (size != ZSTD_CONTENTSIZE_UNKNOWN && size != ZSTD_CONTENTSIZE_ERROR) {
            return size;
        }
        break;
    }
    default:
        break;
    }
    return std::nullopt;
}

std::unique_ptr<ByteReader> MakeDecompressingReader(CompressionFormat format,
                                                    ByteReader& compressed) {
    // Uncompressed data is passed through unchanged.
    if (format == CompressionFormat::None) {
        return std::make_unique<PassThroughReader>(compressed);
    }
    return std::make_unique<DecodingReader>(format, compressed);
}

std::unique_ptr<CompressingWriter> MakeCompressingWriter(CompressionFormat format,
                                                         ByteWriter& compressed) {
    switch (format) {
    case CompressionFormat::Gzip:
        return std::make_unique<GzipWriter>(compressed);
    case CompressionFormat::Lz4Frame:
        return std::make_unique<Lz4FrameWriter>(compressed);
    case CompressionFormat::Lz4Legacy:
        return std::make_unique<Lz4LegacyWriter>(compressed);
    case CompressionFormat::Xz:
    case CompressionFormat::Lzma:
        return std::make_unique<LzmaWriter>(format, compressed);
    case CompressionFormat::Bzip2:
        return std::make_unique<Bzip2Writer>(compressed);
    case CompressionFormat::Zstd:
        return std::make_unique<ZstdWriter>(compressed);
    case CompressionFormat::None:
        break;
    }
    // None, like any value not listed in the switch, gets a writer that copies bytes unchanged.
    return std::make_unique<PassThroughWriter>(compressed);
}

void Decompress(CompressionFormat format, ByteReader& in, ByteWriter& out) {
    const std::unique_ptr<ByteReader> reader = MakeDecompressingReader(format, in);
    CopyStream(*reader, out);
}

void Compress(CompressionFormat format, ByteReader& in, ByteWriter& out) {
    const std::unique_ptr<CompressingWriter> writer = MakeCompressingWriter(format, out);
    CopyStream(in, *writer);
    // Finish writes the stream's end; without it the output would be incomplete.
    writer->Finish();
}

} // namespace tandrel::kit
