/*
 * Computes streaming SHA-1 and SHA-256. Write gathers input into the 64-byte block_: Finish pads
 * to 56 bytes and adds 8 length bytes. Compress runs each full block through the x86 SHA
 * instructions when CPUID reports them, or through portable round functions otherwise. Finish pads
 * the message through Write and reads state_ out big-endian. Write, Compress and Finish share
 * block_, blockUsed_ and length_. state_ has eight words, and SHA-1 uses the first five.
 */
#include "core/digest.h"

#include "core/little_endian.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TANDREL_SHA_INSTRUCTIONS 1
#endif

namespace tandrel::kit {
namespace {

// The shift counts used in this file are 1 to 31, so neither shift reaches 32.
std::uint32_t RotateLeft(std::uint32_t v, int n) {
    return (v << n) | (v >> (32 - n));
}
std::uint32_t RotateRight(std::uint32_t v, int n) {
    return (v >> n) | (v << (32 - n));
}

// The SHA-256 round constants, one per round; the instruction path loads four at a time.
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

#ifdef TANDREL_SHA_INSTRUCTIONS
// The processor's SHA extensions, where it has them: the same compression
// functions, several times faster than the portable code.
bool ProcessorHasShaInstructions() {
    // Leaf 1 reports SSSE3 and SSE4.1 in ECX, and leaf 7 subleaf 0 reports SHA in EBX. All three
    // are needed because the block functions are compiled for them.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) {
        return false;
    }
    const bool ssse3AndSse41 = (c & bit_SSSE3) != 0 && (c & bit_SSE4_1) != 0;
    return ssse3AndSse41 && __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_SHA) != 0;
}

bool HasShaInstructions() {
    // A function-local static, so CPUID runs once and its initialisation is thread-safe.
    static const bool has = ProcessorHasShaInstructions();
    return has;
}

// SHA-256 of one block. The state is kept as the instructions want it: one
// register with A, B, E, F and one with C, D, G, H.
__attribute__((target("sha,sse4.1,ssse3"))) void
Sha256BlockWithShaInstructions(std::uint32_t* state, const std::uint8_t* block) {
    // Reverses the bytes within each 32-bit lane, turning the block's big-endian words into native
    // ones.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i efgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    // After these four steps, abef's lanes 0 to 3 hold F, E, B, A and cdgh's hold H, G, D, C, the
    // layout sha256rnds2 takes.
    abcd = _mm_shuffle_epi32(abcd, 0xB1);
    efgh = _mm_shuffle_epi32(efgh, 0x1B);
    __m128i abef = _mm_alignr_epi8(abcd, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, abcd, 0xF0);
    // Kept for the addition after the 64 rounds.
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    __m128i words[4];
    for (int i = 0; i < 4; ++i) {
        words[i] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), byteSwap);
    }
    // Sixteen groups of four rounds make 64. words is a ring of four vectors, each four schedule
    // words. From group 4 on, msg1 gives W[t-16] plus sigma0 of W[t-15], and the alignr adds
    // W[t-7]. msg2 then adds sigma1 of W[t-2] from the newest vector.
    for (int group = 0; group < 16; ++group) {
        __m128i& w = words[group % 4];
        if (group >= 4) {
            const __m128i sigma0 = _mm_sha256msg1_epu32(w, words[(group + 1) % 4]);
            const __m128i sevenBack =
                _mm_alignr_epi8(words[(group + 3) % 4], words[(group + 2) % 4], 4);
            w = _mm_sha256msg2_epu32(_mm_add_epi32(sigma0, sevenBack), words[(group + 3) % 4]);
        }
        // Each rnds2 does two rounds on the low two lanes and returns the new A, B, E, F; the
        // shuffle brings lanes 2 and 3 down for the next pair. After two rounds the old A, B, E, F
        // are the new C, D, G, H. Storing results alternately into cdgh and abef keeps both names
        // right after each group.
        __m128i wk = _mm_add_epi32(
            w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSha256Rounds + 4 * group)));
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
        wk = _mm_shuffle_epi32(wk, 0x0E);
        abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
    // Undoes the lane layout: state[0..3] gets A, B, C, D and state[4..7] gets E, F, G, H.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

// SHA-1 of one block: 20 groups of four rounds, the message schedule four
// words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void
Sha1BlockWithShaInstructions(std::uint32_t* state, const std::uint8_t* block) {
    // Reverses all sixteen bytes, so each word is byte-swapped and word 0 lands in the highest
    // lane, as the SHA-1 instructions expect.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607ULL, 0x08090a0b0c0d0e0fULL);
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    // E sits alone in the highest lane, where sha1nexte reads and writes it.
    const __m128i eBefore = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    const __m128i abcdBefore = abcd;
    __m128i words[4];
    for (int i = 0; i < 4; ++i) {
        words[i] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i)), byteSwap);
    }
    __m128i previous = abcd;
    // Group 0 adds E to its words directly. Later groups use sha1nexte, which rotates the previous
    // A left by 30 and adds it to the words.
    __m128i e = _mm_add_epi32(eBefore, words[0]);
    for (int group = 0; group < 20; ++group) {
        __m128i& w = words[group % 4];
        // Words 16 to 79, four at a time: msg1 starts the XOR of W[t-16] and W[t-14], the XOR adds
        // W[t-8], and msg2 adds W[t-3] and rotates.
        if (group >= 4) {
            w = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w, words[(group + 1) % 4]),
                                                 words[(group + 2) % 4]),
                                   words[(group + 3) % 4]);
        }
        if (group > 0) {
            e = _mm_sha1nexte_epu32(previous, w);
        }
        previous = abcd;
        // rnds4 takes its round function and constant as an immediate, so each stage gets its own
        // call. Groups 0 to 4 are rounds 0 to 19, and so on.
        switch (group / 5) {
        case 0:
            abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
            break;
        case 1:
            abcd = _mm_sha1rnds4_epu32(abcd, e, 1);
            break;
        case 2:
            abcd = _mm_sha1rnds4_epu32(abcd, e, 2);
            break;
        default:
            abcd = _mm_sha1rnds4_epu32(abcd, e, 3);
            break;
        }
    }
    // Rotating the last A and adding the original E gives the final E in lane 3; A to D get their
    // plain addition.
    e = _mm_sha1nexte_epu32(previous, eBefore);
    abcd = _mm_add_epi32(abcd, abcdBefore);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e, 3));
}
#endif

} // namespace

// SHA-1 starts five words; the other three stay zero and are never read for it.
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
    // length_ counts every byte written, for the bit length Finish appends.
    length_ += bytes.size();
    // A partly filled block is topped up first; if still short, all input is held and nothing is
    // compressed.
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
    // Fewer than 64 bytes remain, so blockUsed_ stays below a full block.
    blockUsed_ = bytes.size();
}

std::vector<std::uint8_t> Digest::Finish() {
    // The bit count is taken before padding, because the padding Writes also add to length_. For
    // example, "abc" gives 24.
    const std::uint64_t bits = length_ * 8;
    const std::uint8_t one = 0x80;
    Write({&one, 1});
    const std::uint8_t zero = 0;
    // Zeros run until 56 bytes of the block are used, leaving 8 for the length. For example, 55
    // bytes of message plus 0x80 reach 56 at once and need one block. A 60-byte message overflows
    // the first block, which is compressed, and then 56 zeros begin a second block.
    while (blockUsed_ != 56) {
        Write({&zero, 1});
    }
    std::uint8_t lengthBytes[8];
    // The length is written most significant byte first.
    for (int i = 0; i < 8; ++i) {
        lengthBytes[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    }
    Write(lengthBytes);
    // SHA-1 gives 20 bytes and SHA-256 gives 32, each word written most significant byte first.
    const std::size_t words = kind_ == DigestKind::Sha1 ? 5 : 8;
    std::vector<std::uint8_t> digest;
    for (std::size_t i = 0; i < words; ++i) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            digest.push_back(static_cast<std::uint8_t>(state_[i] >> shift));
        }
    }
    return digest;
}

// The instruction check is cached, so it is cheap per block. Builds for other processors always
// take the portable path.
void Digest::Compress(const std::uint8_t* block) {
#ifdef TANDREL_SHA_INSTRUCTIONS
    if (HasShaInstructions()) {
        if (kind_ == DigestKind::Sha1) {
            Sha1BlockWithShaInstructions(state_.data(), block);
        } else {
            Sha256BlockWithShaInstructions(state_.data(), block);
        }
        return;
    }
#endif
    if (kind_ == DigestKind::Sha1) {
        CompressSha1(block);
    } else {
        CompressSha256(block);
    }
}

// Expands the block to 80 words, then runs four stages of 20 rounds, each with its own function
// and constant.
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

// Expands the block to 64 words, then runs 64 rounds on a copy of the state and adds it back.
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
        // Moves each word up one place. v[4] then holds the old D and gains t1, and v[0] becomes
        // t1 plus t2.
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

// Each byte gives two lowercase digits, high nibble first: 0xAB gives "ab", and no bytes give an
// empty string.
std::string HexOf(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 0xf];
    }
    return text;
}

} // namespace tandrel::kit
