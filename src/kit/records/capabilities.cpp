/*
 * Converts between the security.capability extended attribute and a 64-bit permitted mask. Reading
 * takes the revision from the top byte of the first little-endian word and requires the exact
 * length of that revision. Writing always produces a revision 2 attribute.
 */
#include "records/capabilities.h"

#include "core/little_endian.h"

namespace tandrel::kit {
namespace {

// The revision occupies the top byte of the magic word, and flags sit in the low bits.
constexpr std::uint32_t kRevisionMask = 0xFF000000;
constexpr std::uint32_t kRevision1 = 0x01000000;
constexpr std::uint32_t kRevision2 = 0x02000000;
constexpr std::uint32_t kRevision3 = 0x03000000;
// Flag in the low bits of the magic word that marks the capabilities as effective.
constexpr std::uint32_t kEffective = 0x000001;

// Bytes of each revision: the magic word, then (permitted, inheritable) words
// for 32 capabilities (revision 1) or 64 (2 and 3), then revision 3's root id.
constexpr std::size_t kRevision1Size = 12;
constexpr std::size_t kRevision2Size = 20;
constexpr std::size_t kRevision3Size = 24;

const std::uint8_t* Bytes(std::string_view value) {
    return reinterpret_cast<const std::uint8_t*>(value.data());
}

} // namespace

std::optional<std::uint64_t> CapabilityMaskFromXattr(std::string_view value) {
    if (value.size() < 4) {
        return std::nullopt;
    }
    // Revision 1 holds only the low 32 permitted bits. Revisions 2 and 3 put the high half in the
    // second (permitted, inheritable) pair at byte 12, and the inheritable words are not read.
    const std::uint32_t revision = Le32(Bytes(value)) & kRevisionMask;
    if (revision == kRevision1 && value.size() == kRevision1Size) {
        return Le32(Bytes(value) + 4);
    }
    if ((revision == kRevision2 && value.size() == kRevision2Size) ||
        (revision == kRevision3 && value.size() == kRevision3Size)) {
        return Le32(Bytes(value) + 4) | (std::uint64_t{Le32(Bytes(value) + 12)} << 32);
    }
    return std::nullopt;
}

std::string CapabilityXattrFromMask(std::uint64_t mask) {
    // Zero-initialised so the inheritable words stay zero.
    std::uint8_t bytes[kRevision2Size] = {};
    PutLe32(bytes, kRevision2 | kEffective);
    PutLe32(bytes + 4, static_cast<std::uint32_t>(mask));
    PutLe32(bytes + 12, static_cast<std::uint32_t>(mask >> 32));
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

} // namespace tandrel::kit
