/*
 * Computes SHA-1 or SHA-256 digests incrementally, with the kind chosen at construction. Write may
 * be called any number of times with input of any length; it gathers bytes into block_ and hands
 * each full 64-byte block to Compress, which folds it into state_ with the chosen kind's
 * compression function. length_ counts every byte written so that Finish can pad the message,
 * append its bit length and read the digest out of state_. HexOf turns digest bytes into lowercase
 * hex text.
 */
#include "bootimg/digest.h"

#include "core/little_endian.h"

#include <cstring>

namespace tandrel::kit {
namespace {

// n must lie in 1 to 31, because a shift by 32 is undefined for a 32-bit value; every call in this
// file passes a constant in that range.
std::uint32_t RotateLeft(std::uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}
std::uint32_t RotateRight(std::uint32_t v, int n) {
    return (v >> n) | (v << (32 - n));
}

// The 64 SHA-256 round constants, used one per round of CompressSha256, in order.
constexpr std::uint32_t kSha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

} // namespace

// SHA-1 uses only the first five state words; the last three stay zero and are never output.
Digest::Digest(DigestKind kind) : kind_(kind) {
    if (kind == DigestKind::Sha1) {
        state_ = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0, 0, 0, 0};
    } else {
        state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    }
}

void Digest::Write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    length_ += bytes.size();
    // A partial block left by an earlier call is topped up first; if the new input cannot fill it,
    // nothing is compressed yet.
    if (blockUsed_ > 0) {
        const std::size_t take = std::min(bytes.size(), block_.size() - blockUsed_);
        std::memcpy(block_.data() + blockUsed_, bytes.data(), take);
        blockUsed_ += take;
        bytes = bytes.subspan(take);
        if (blockUsed_ < block_.size()) {
            return;
        }
        Compress(block_.data());
        blockUsed_ = 0;
    }
    // Whole blocks straight from the input; the rest waits in block_.
    for (; bytes.size() >= block_.size(); bytes = bytes.subspan(block_.size())) {
        Compress(bytes.data());
    }
    if (!bytes.empty()) {
        std::memcpy(block_.data(), bytes.data(), bytes.size());
    }
    // blockUsed_ is 0 here, either because nothing was pending or because the pending block was
    // just compressed. E.g. 60 pending and 100 written: 4 bytes fill the block, 64 go straight to
    // Compress, 32 remain, so blockUsed_ is 32.
    blockUsed_ = bytes.size();
}

std::vector<std::uint8_t> Digest::Finish() {
    // The bit count is taken before padding, because the padding goes through Write and raises
    // length_ too.
    const std::uint64_t bits = length_ * 8;
    const std::uint8_t one = 0x80;
    Write({&one, 1});
    const std::uint8_t zero = 0;
    // If the 0x80 byte left more than 56 bytes used, the zeros fill and compress that block and
    // then continue in a fresh one. E.g. 3 bytes written: 0x80 makes 4, 52 zeros make 56, and the
    // 8 length bytes complete the block.
    while (blockUsed_ != 56) {
        Write({&zero, 1});
    }
    std::uint8_t lengthBytes[8];
    for (int i = 0; i < 8; ++i) {
        lengthBytes[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    }
    // The big-endian bit count completes a block, so Write compresses it and state_ holds the
    // final result.
    Write(lengthBytes);
    // Each state word goes out big-endian: 20 bytes for SHA-1, 32 for SHA-256.
    const std::size_t words = kind_ == DigestKind::Sha1 ? 5 : 8;
    std::vector<std::uint8_t> digest;
    for (std::size_t i = 0; i < words; ++i) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            digest.push_back(static_cast<std::uint8_t>(state_[i] >> shift));
        }
    }
    return digest;
}

void Digest::Compress(const std::uint8_t* block) {
    if (kind_ == DigestKind::Sha1) {
        CompressSha1(block);
    } else {
        CompressSha256(block);
    }
}

void Digest::CompressSha1(const std::uint8_t* block) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
        w[i] = Be32(block + 4 * i);
    }
    for (int i = 16; i < 80; ++i) {
        w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f = 0;
        std::uint32_t k = 0;
        // The round function and constant change every 20 rounds.
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        const std::uint32_t t = RotateLeft(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = RotateLeft(b, 30);
        b = a;
        a = t;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
}

void Digest::CompressSha256(const std::uint8_t* block) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        w[i] = Be32(block + 4 * i);
    }
    for (int i = 16; i < 64; ++i) {
        const std::uint32_t s0 =
            RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 =
            RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t v[8];
    std::memcpy(v, state_.data(), sizeof v);
    for (int i = 0; i < 64; ++i) {
        const std::uint32_t s1 =
            RotateRight(v[4], 6) ^ RotateRight(v[4], 11) ^ RotateRight(v[4], 25);
        const std::uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
        const std::uint32_t t1 = v[7] + s1 + ch + kSha256Rounds[i] + w[i];
        const std::uint32_t s0 =
            RotateRight(v[0], 2) ^ RotateRight(v[0], 13) ^ RotateRight(v[0], 22);
        const std::uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
        const std::uint32_t t2 = s0 + maj;
        // v holds the working variables a to h. Each one moves down a place; then t1 is added to
        // v[4], which now holds the old v[3], and v[0] becomes t1 + t2.
        for (int j = 7; j > 0; --j) {
            v[j] = v[j - 1];
        }
        v[4] += t1;
        v[0] = t1 + t2;
    }
    for (int i = 0; i < 8; ++i) {
        state_[i] += v[i];
    }
}

std::string HexOf(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        // High nibble first: 0x3a becomes "3a". Empty input gives empty text.
        text += kDigits[b >> 4];
        text += kDigits[b & 0xf];
    }
    return text;
}

} // namespace tandrel::kit
