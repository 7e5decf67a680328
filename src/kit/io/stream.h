// Byte streams: data flows through these in bounded pieces, never whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tandrel::kit {

class ByteReader {
  public:
    virtual ~ByteReader() = default;
    // Fills up to `buffer.size()` bytes; 0 only at the end of the stream.
    virtual std::size_t Read(std::span<std::uint8_t> buffer) = 0;
};

class ByteWriter {
  public:
    virtual ~ByteWriter() = default;
    // Writes all of `bytes` or throws.
    virtual void Write(std::span<const std::uint8_t> bytes) = 0;
};

// Bytes read at any offset: a file, or a piece of one, or several put end to
// end.
class RandomReader {
  public:
    virtual ~RandomReader() = default;
    virtual std::uint64_t Size() const = 0;
    // Fills all of `buffer` from `offset`; the range must lie inside Size().
    // Throws a Failure when it cannot.
    virtual void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
};

// Reads until `buffer` is full or the stream ends; returns the count read.
std::size_t ReadFully(ByteReader& reader, std::span<std::uint8_t> buffer);

// Copies the rest of `reader` into `writer`, counting the bytes for the
// watch on the output's free space and reading the stop flag (io/volume.h);
// returns the number of bytes.
std::uint64_t CopyStream(ByteReader& reader, ByteWriter& writer);

} // namespace tandrel::kit
