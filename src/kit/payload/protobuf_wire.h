// The protobuf wire format, read field by field: varints (at most ten bytes,
// no bits past 64), 64-bit and 32-bit words, and length-delimited bytes whose
// length is checked against what remains of the message. Groups of fields
// the reader does not know are skipped whole, nested no deeper than
// kMaxWireDepth; wire types 6 and 7 have no length to skip by and are refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tandrel::kit {

enum class WireType : std::uint8_t {
    Varint = 0,
    Fixed64 = 1,
    Bytes = 2,
    StartGroup = 3,
    EndGroup = 4,
    Fixed32 = 5,
};

struct WireField {
    std::uint32_t number = 0;
    WireType type = WireType::Varint;
    std::uint64_t value = 0;             // Varint, Fixed64, Fixed32
    std::span<const std::uint8_t> bytes; // Bytes
};

// How deep messages (and skipped groups) may nest.
inline constexpr int kMaxWireDepth = 16;

class WireReader {
  public:
    // `what` names the message in errors ("payload 清单中的分区 3").
    WireReader(std::span<const std::uint8_t> message, std::string what, int depth = 0);

    // The next field, groups skipped; false at the end of the message.
    // Throws a Failure on malformed data.
    bool Next(WireField& field);
    // A reader of the message held by `field`, one level deeper.
    WireReader Nested(const WireField& field, std::string what) const;

    // The value of `field` as the type the message declares it, or a
    // Failure naming the field when its wire type or value does not fit.
    std::uint64_t Uint64(const WireField& field) const;
    std::uint32_t Uint32(const WireField& field) const;
    std::int64_t Int64(const WireField& field) const;
    bool Bool(const WireField& field) const;
    std::string String(const WireField& field) const;
    std::vector<std::uint8_t> Bytes(const WireField& field) const;

    const std::string& What() const { return what_; }
    // Throws the Failure for this message: "WHAT损坏：WHY".
    [[noreturn]] void Malformed(const std::string& why) const;

  private:
    std::uint64_t ReadVarint();
    std::uint64_t ReadFixed(std::size_t size);
    // Reads the tag and value of one field, groups included.
    WireField ReadField();
    void SkipGroup(std::uint32_t number);
    void RequireType(const WireField& field, WireType type) const;

    std::span<const std::uint8_t> rest_;
    std::string what_;
    int depth_;
};

} // namespace tandrel::kit
