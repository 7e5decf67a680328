// SHA-1 and SHA-256, fed in pieces: the boot image id and its checks of
// whether a section changed, the super metadata's checksums.
#pragma once

#include "io/stream.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tandrel::kit {

enum class DigestKind { Sha1, Sha256 };

class Digest : public ByteWriter {
  public:
    explicit Digest(DigestKind kind);
    void Write(std::span<const std::uint8_t> bytes) override;
    // The digest of everything written (20 or 32 bytes); the object is done.
    std::vector<std::uint8_t> Finish();

  private:
    void Compress(const std::uint8_t* block);
    void CompressSha1(const std::uint8_t* block);
    void CompressSha256(const std::uint8_t* block);

    DigestKind kind_;
    std::array<std::uint32_t, 8> state_{};
    std::array<std::uint8_t, 64> block_{};
    std::size_t blockUsed_ = 0;
    std::uint64_t length_ = 0;
};

// Lower-case hexadecimal digits of `bytes`.
std::string HexOf(std::span<const std::uint8_t> bytes);

} // namespace tandrel::kit
