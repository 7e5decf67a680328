/*
 * Wraps the Brotli library as byte streams. BrotliDecodingReader pulls compressed bytes from
 * another ByteReader through a 1 MiB buffer and decodes them into each caller's buffer.
 * BrotliEncodingWriter encodes whatever is written to it into another ByteWriter. Each class keeps
 * its library handle and buffer in a State struct held by unique_ptr. The reader keeps track of
 * the unread input between calls and rejects any bytes after the stream's end. The writer's stream
 * is completed only by Finish, and after that Write throws.
 */
#include "compress/brotli.h"

#include "core/failure.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

namespace tandrel::kit {
namespace {

// One MiB: the size of the decoder's input buffer and of the encoder's output buffer.
constexpr std::size_t kChunk = std::size_t{1} << 20;

} // namespace

struct BrotliDecodingReader::State {
    ByteReader& input;
    BrotliDecoderState* decoder = nullptr;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kChunk);
    // next and available mark the part of buffer not yet given to the decoder. They persist across
    // Read calls because the decoder may stop early once the caller's buffer is full.
    const std::uint8_t* next = nullptr;
    std::size_t available = 0;
    // Set once a read from the input returns 0, so a second read past the end is never attempted.
    bool inputEnded = false;
    bool finished = false;
};

BrotliDecodingReader::BrotliDecodingReader(ByteReader& compressed) : state_(new State{compressed}) {
    state_->decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state_->decoder == nullptr) {
        throw Failure("内存不足，无法解压 brotli 数据");
    }
}

BrotliDecodingReader::~BrotliDecodingReader() {
    BrotliDecoderDestroyInstance(state_->decoder);
}

std::size_t BrotliDecodingReader::Read(std::span<std::uint8_t> buffer) {
    State& s = *state_;
    // An empty buffer returns 0 at once; otherwise the decoder, given no output room, could loop
    // on NEEDS_MORE_OUTPUT without progress.
    if (buffer.empty()) {
        return 0;
    }
    if (s.finished) {
        return 0;
    }
    for (;;) {
        std::uint8_t* out = buffer.data();
        std::size_t outLeft = buffer.size();
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            s.decoder, &s.available, &s.next, &outLeft, &out, nullptr);
        const std::size_t produced = buffer.size() - outLeft;
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            s.finished = true;
            // After the stream ends, trailing data is detected either by input left in the buffer
            // or by one more non-empty read from the input; only one chunk is ever read for this
            // check.
            if (s.available > 0 || (!s.inputEnded && s.input.Read(s.buffer) > 0)) {
                throw Failure("brotli 数据之后还有多余的内容，文件可能已损坏");
            }
            return produced;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            // The caller's buffer is full; the decoder holds the rest of its output for the next
            // call.
            return produced;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
            // Decoded bytes are returned before any new input is read, so a call returns 0 only
            // after the stream has finished.
            if (produced > 0) {
                return produced;
            }
            if (s.inputEnded) {
                throw Failure("brotli 数据不完整：文件在压缩流结束之前就结束了");
            }
            s.available = s.input.Read(s.buffer);
            s.next = s.buffer.data();
            // A read of 0 marks the end; the next NEEDS_MORE_INPUT with nothing produced then
            // reports the data as cut short.
            s.inputEnded = s.available == 0;
            break;
        default:
            throw Failure(std::string("brotli 数据已损坏（") +
                          BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s.decoder)) + "）");
        }
    }
}

struct BrotliEncodingWriter::State {
    ByteWriter& output;
    BrotliEncoderState* encoder = nullptr;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kChunk);
    bool finished = false;
};

// The quality and window values are passed to the library unchecked, after being cast to uint32.
BrotliEncodingWriter::BrotliEncodingWriter(ByteWriter& compressed, int quality, int windowBits)
    : state_(new State{compressed}) {
    state_->encoder = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    if (state_->encoder == nullptr) {
        throw Failure("内存不足，无法进行 brotli 压缩");
    }
    BrotliEncoderSetParameter(state_->encoder, BROTLI_PARAM_QUALITY,
                              static_cast<std::uint32_t>(quality));
    BrotliEncoderSetParameter(state_->encoder, BROTLI_PARAM_LGWIN,
                              static_cast<std::uint32_t>(windowBits));
}

BrotliEncodingWriter::~BrotliEncodingWriter() {
    BrotliEncoderDestroyInstance(state_->encoder);
}

namespace {

// Runs the encoder over `input` with `operation`, passing all output on.
void Pump(BrotliEncoderState* encoder, BrotliEncoderOperation operation,
          std::span<const std::uint8_t> input, std::vector<std::uint8_t>& buffer,
          ByteWriter& output) {
    const std::uint8_t* next = input.data();
    std::size_t available = input.size();
    for (;;) {
        std::uint8_t* out = buffer.data();
        std::size_t outLeft = buffer.size();
        if (!BrotliEncoderCompressStream(encoder, operation, &available, &next, &outLeft, &out,
                                         nullptr)) {
            throw Failure("brotli 压缩失败");
        }
        if (outLeft < buffer.size()) {
            output.Write(std::span(buffer).first(buffer.size() - outLeft));
        }
        // With FINISH the loop runs until the encoder reports the stream complete. Otherwise it
        // runs until all input is taken and no output is held back, so filling the 1 MiB buffer
        // just starts another round.
        const bool done = operation == BROTLI_OPERATION_FINISH
                              ? BrotliEncoderIsFinished(encoder)
                              : available == 0 && !BrotliEncoderHasMoreOutput(encoder);
        if (done) {
            return;
        }
    }
}

} // namespace

void BrotliEncodingWriter::Write(std::span<const std::uint8_t> bytes) {
    if (state_->finished) {
        throw Failure("brotli 压缩流已经结束");
    }
    Pump(state_->encoder, BROTLI_OPERATION_PROCESS, bytes, state_->buffer, state_->output);
}

void BrotliEncodingWriter::Finish() {
    if (state_->finished) {
        return;
    }
    // An empty input with FINISH flushes whatever the encoder still buffers, followed by the
    // stream's end.
    Pump(state_->encoder, BROTLI_OPERATION_FINISH, {}, state_->buffer, state_->output);
    // finished is set only after Pump returns, so a Finish that threw can be called again.
    state_->finished = true;
}

} // namespace tandrel::kit
