// Brotli as streams: a reader that decodes what it reads from another
// reader, and a writer that encodes into another writer.
#pragma once

#include "io/stream.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tandrel::kit {

class BrotliDecodingReader : public ByteReader {
  public:
    explicit BrotliDecodingReader(ByteReader& compressed);
    ~BrotliDecodingReader() override;
    // Throws a Failure on damaged, cut-short or trailing data.
    std::size_t Read(std::span<std::uint8_t> buffer) override;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

class BrotliEncodingWriter : public ByteWriter {
  public:
    // Quality 6, as Android's own builds use, and a 4 MiB window, which
    // keeps the encoder's memory near 20 MiB.
    explicit BrotliEncodingWriter(ByteWriter& compressed, int quality = 6, int windowBits = 22);
    ~BrotliEncodingWriter() override;
    void Write(std::span<const std::uint8_t> bytes) override;
    // Ends the stream; nothing may be written afterwards.
    void Finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace tandrel::kit
