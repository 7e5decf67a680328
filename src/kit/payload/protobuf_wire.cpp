/*
 * Decodes a protobuf message by consuming a byte span from the front: ReadField reads a tag
 * varint, checks the field number, then reads the value according to the wire type. Next returns
 * fields one at a time and skips whole groups through a nested reader, and the typed accessors
 * check a field's wire type before converting its value. Nested readers for sub-messages and
 * groups sit one level deeper, and the constructor throws past kMaxWireDepth, which bounds
 * recursion. Each error goes through Malformed, carrying the message name given at construction.
 */
#include "payload/protobuf_wire.h"

#include "core/failure.h"
#include "core/little_endian.h"

#include <limits>

namespace tandrel::kit {
namespace {

// Ten 7-bit groups carry 70 bits, which is enough for 64.
constexpr std::size_t kMaxVarintBytes = 10;
// The largest field number protobuf allows: 29 bits remain after the 3-bit wire type.
constexpr std::uint32_t kMaxFieldNumber = (1u << 29) - 1;

std::string FieldName(const WireField& field) {
    return "字段 " + std::to_string(field.number);
}

} // namespace

WireReader::WireReader(std::span<const std::uint8_t> message, std::string what, int depth)
    : rest_(message), what_(std::move(what)), depth_(depth) {
    // Checked at construction, so both Nested and SkipGroup throw before going any deeper.
    if (depth_ > kMaxWireDepth) {
        Malformed("嵌套超过 " + std::to_string(kMaxWireDepth) + " 层");
    }
}

void WireReader::Malformed(const std::string& why) const {
    throw Failure(what_ + "损坏：" + why);
}

// Little-endian base 128: each byte contributes its low 7 bits, shifted 7 more per byte, and a
// clear top bit ends the value; e.g. 0xAC 0x02 gives 0x2C + (2 << 7) = 300. rest_ advances only
// after the whole varint has been read.
std::uint64_t WireReader::ReadVarint() {
    std::uint64_t value = 0;
    for (std::size_t i = 0;; ++i) {
        if (i >= rest_.size()) {
            Malformed("varint 在数据末尾中断");
        }
        const std::uint8_t byte = rest_[i];
        // At the tenth byte only bit 63 is left (7 * 9 = 63), so that byte must end the varint and
        // hold at most 1; this also keeps the shift below 64.
        if (i == kMaxVarintBytes - 1 && (byte & 0x80) != 0) {
            Malformed("varint 超过 10 字节");
        }
        if (i == kMaxVarintBytes - 1 && byte > 1) {
            Malformed("varint 超出 64 位");
        }
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            rest_ = rest_.subspan(i + 1);
            return value;
        }
    }
}

// Only sizes 4 and 8 are asked for; any size other than 8 is read as a 32-bit little-endian word.
std::uint64_t WireReader::ReadFixed(std::size_t size) {
    if (rest_.size() < size) {
        Malformed(std::to_string(size) + " 字节的定长值超出数据末尾");
    }
    const std::uint64_t value = size == 8 ? Le64(rest_.data()) : Le32(rest_.data());
    rest_ = rest_.subspan(size);
    return value;
}

WireField WireReader::ReadField() {
    const std::uint64_t tag = ReadVarint();
    WireField field;
    // Field number 0 is reserved in protobuf, so it is refused along with numbers wider than 29
    // bits.
    if ((tag >> 3) == 0 || (tag >> 3) > kMaxFieldNumber) {
        Malformed("字段编号 " + std::to_string(tag >> 3) + " 无效");
    }
    field.number = static_cast<std::uint32_t>(tag >> 3);
    switch (tag & 7) {
    case 0:
        field.type = WireType::Varint;
        field.value = ReadVarint();
        break;
    case 1:
        field.type = WireType::Fixed64;
        field.value = ReadFixed(8);
        break;
    case 2: {
        field.type = WireType::Bytes;
        const std::uint64_t length = ReadVarint();
        // length is compared with the bytes that remain before it is narrowed to size_t, so a huge
        // length cannot wrap.
        if (length > rest_.size()) {
            Malformed(FieldName(field) + " 的长度 " + std::to_string(length) + " 超出剩余的 " +
                      std::to_string(rest_.size()) + " 字节");
        }
        field.bytes = rest_.first(static_cast<std::size_t>(length));
        rest_ = rest_.subspan(static_cast<std::size_t>(length));
        break;
    }
    // Group markers carry no value here; Next and SkipGroup handle them.
    case 3:
        field.type = WireType::StartGroup;
        break;
    case 4:
        field.type = WireType::EndGroup;
        break;
    case 5:
        field.type = WireType::Fixed32;
        field.value = ReadFixed(4);
        break;
    // Wire types 6 and 7 have no known length, so they cannot be skipped.
    default:
        Malformed(FieldName(field) + " 的编码类型 " + std::to_string(tag & 7) + " 未知");
    }
    return field;
}

// A nested reader one level deeper walks the group, recursing into inner groups, until it reaches
// the EndGroup with the same number; only then does rest_ move past the whole group.
void WireReader::SkipGroup(std::uint32_t number) {
    WireReader inner(rest_, what_, depth_ + 1);
    for (;;) {
        // Running out of bytes before the end marker is an error, not a quiet end of message.
        if (inner.rest_.empty()) {
            Malformed("字段 " + std::to_string(number) + " 的组没有结尾");
        }
        const WireField field = inner.ReadField();
        if (field.type == WireType::StartGroup) {
            inner.SkipGroup(field.number);
        } else if (field.type == WireType::EndGroup) {
            if (field.number != number) {
                Malformed("组的结尾（字段 " + std::to_string(field.number) + "）与开头（字段 " +
                          std::to_string(number) + "）不符");
            }
            rest_ = inner.rest_;
            return;
        }
    }
}

bool WireReader::Next(WireField& field) {
    while (!rest_.empty()) {
        field = ReadField();
        // Groups are skipped whole, so callers only ever see values, and an EndGroup met at this
        // level has no opening group.
        if (field.type == WireType::StartGroup) {
            SkipGroup(field.number);
            continue;
        }
        if (field.type == WireType::EndGroup) {
            Malformed("字段 " + std::to_string(field.number) + " 的组结尾前面没有开头");
        }
        return true;
    }
    return false;
}

// The sub-reader views the same bytes as field.bytes, so the buffer of the outer message must
// outlive it.
WireReader WireReader::Nested(const WireField& field, std::string what) const {
    RequireType(field, WireType::Bytes);
    return WireReader(field.bytes, std::move(what), depth_ + 1);
}

void WireReader::RequireType(const WireField& field, WireType type) const {
    if (field.type != type) {
        Malformed(FieldName(field) + " 的编码类型 " + std::to_string(static_cast<int>(field.type)) +
                  " 不对，应为 " + std::to_string(static_cast<int>(type)));
    }
}

std::uint64_t WireReader::Uint64(const WireField& field) const {
    RequireType(field, WireType::Varint);
    return field.value;
}

// Refuses values wider than 32 bits instead of truncating them; e.g. 4294967296 throws.
std::uint32_t WireReader::Uint32(const WireField& field) const {
    const std::uint64_t value = Uint64(field);
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        Malformed(FieldName(field) + " 的值 " + std::to_string(value) + " 超出 32 位");
    }
    return static_cast<std::uint32_t>(value);
}

// The 64 bits are reinterpreted as two's complement, so a varint with bit 63 set reads as
// negative; e.g. all ones gives -1.
std::int64_t WireReader::Int64(const WireField& field) const {
    return static_cast<std::int64_t>(Uint64(field));
}

// Any nonzero value is true.
bool WireReader::Bool(const WireField& field) const {
    return Uint64(field) != 0;
}

// Copies the bytes as they stand, with no UTF-8 check.
std::string WireReader::String(const WireField& field) const {
    RequireType(field, WireType::Bytes);
    return std::string(field.bytes.begin(), field.bytes.end());
}

std::vector<std::uint8_t> WireReader::Bytes(const WireField& field) const {
    RequireType(field, WireType::Bytes);
    return std::vector<std::uint8_t>(field.bytes.begin(), field.bytes.end());
}

} // namespace tandrel::kit
