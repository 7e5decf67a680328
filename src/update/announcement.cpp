/*
 * Reads the update announcement page and answers the questions the update check asks of it.
 * ParseAnnouncement takes the text between the start and end markers and reads four keyed fields,
 * each ending at "<". The remaining functions compare the published version text with the float
 * current version, format the notes and messages, and check the download address before it is
 * handed on.
 */
#include "update/announcement.h"

#include "update/text.h"
#include "windows/text_to_number.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace tandrel {
namespace {

constexpr std::string_view kBlockStart = "////开始";
constexpr std::string_view kBlockEnd = "////结束";
constexpr std::string_view kVersionKey = "最新版本=";
constexpr std::string_view kTitleKey = "程序标题=";
constexpr std::string_view kAddressKey = "更新地址=";
constexpr std::string_view kNotesKey = "更新内容=";
constexpr std::string_view kFieldEnd = "<";
constexpr double kNewerBy = 0.0000001;

std::string Field(std::string_view block, std::string_view key) {
    return TextBetween(block, key, kFieldEnd);
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The file explorer splits its command line at commas, so a comma could add
// a second target to open.
bool IsUnsafeByte(unsigned char byte) {
    // Bytes up to 0x20 cover the control characters and the space, and 0x7F is DEL.
    return byte <= 0x20 || byte == 0x7F || byte == '"' || byte == '\'' || byte == ',';
}

} // namespace

std::optional<Announcement> ParseAnnouncement(std::string_view page) {
    // A missing marker and an empty block both give an empty string, so both return nothing.
    const std::string block = TextBetween(page, kBlockStart, kBlockEnd);
    if (block.empty()) {
        return std::nullopt;
    }
    return Announcement{Field(block, kVersionKey), Field(block, kTitleKey),
                        Field(block, kAddressKey), Field(block, kNotesKey)};
}

bool IsNewerVersion(std::string_view publishedVersion, float currentVersion) {
    // Example: published "2.05" against 2.05f, which widens to about 2.04999995; the difference of
    // about 4.8e-8 is below kNewerBy, so the version is not newer.
    const double difference = TextToNumber(publishedVersion) - static_cast<double>(currentVersion);
    return difference > kNewerBy; // false for NaN too
}

std::string NotesAsLines(std::string_view notes) {
    const std::array<ReplacePair, 1> pairs = {ReplacePair{"|", "\r\n"}};
    return ReplaceMany(notes, pairs);
}

std::string NewVersionMessage(std::string_view publishedVersion) {
    return "已有最新版本：" + std::string(publishedVersion) + "\r\n请更新至最新版本";
}

std::string VersionText(float version) {
    char text[32] = {};
    std::snprintf(text, sizeof(text), "%.6g", static_cast<double>(version));
    return text;
}

bool IsSafeDownloadAddress(std::string_view address) {
    // The scheme is checked first; any other address is rejected before its bytes are scanned.
    if (!StartsWithIgnoreCase(address, "http://") && !StartsWithIgnoreCase(address, "https://")) {
        return false;
    }
    for (unsigned char byte : address) {
        if (IsUnsafeByte(byte)) {
            return false;
        }
    }
    // Find returns -1 when the pair of bytes is absent.
    return Find(address, "\xA1\xA1", Case::Sensitive) == -1; // nor a full-width space
}

} // namespace tandrel
