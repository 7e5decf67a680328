/*
 * Draws a throttled progress line and formats its parts. A Progress holds the label, the total,
 * the running count and two steady-clock times. Advance checks for a stop request and adds to the
 * count; at most every 250 ms it hands the console a line built by FormatProgressLine, which uses
 * FormatSize and FormatDuration. The destructor clears the line, so it goes away however the work
 * ends.
 */
#include "console/progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tandrel::kit {

Progress::Progress(Console& console, std::string label, std::uint64_t total)
    : console_(console), label_(std::move(label)), total_(total), start_(Clock::now()),
      lastShown_(start_) {}

Progress::~Progress() {
    console_.ClearProgress();
}

void Progress::Advance(std::uint64_t amount) {
    if (console_.Interrupted()) {
        ThrowStopped();
    }
    done_ += amount;
    const Clock::time_point now = Clock::now();
    // lastShown_ starts at start_, so nothing is drawn in the first 250 ms. A count reached less
    // than 250 ms before the object dies is never drawn.
    if (now - lastShown_ < std::chrono::milliseconds(250)) {
        return;
    }
    lastShown_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    console_.ShowProgress(FormatProgressLine(label_, done_, total_, seconds));
}

std::string FormatSize(std::uint64_t bytes) {
    static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Divides until the value is below 1024, stopping at EiB: 1,610,612,736 bytes is divided three
    // times and shows as 1.50 GiB.
    while (value >= 1024 && unit < 6) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f %s", value, kUnits[unit]);
    return text;
}

std::string FormatDuration(double seconds) {
    // A negative time counts as 0 and the rest rounds to whole seconds: 3723 s gives 1:02:03, and
    // 62 s gives 1:02.
    const auto whole = static_cast<std::uint64_t>(std::llround(std::max(seconds, 0.0)));
    char text[48];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(whole / 3600),
                      static_cast<unsigned long long>(whole / 60 % 60),
                      static_cast<unsigned long long>(whole % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(whole / 60),
                      static_cast<unsigned long long>(whole % 60));
    }
    return text;
}

std::string FormatProgressLine(std::string_view label, std::uint64_t done, std::uint64_t total,
                               double seconds) {
    std::string line(label);
    // A total of 0 reads as 100%, and done past total is capped there. The percent truncates, so
    // 99.9% shows as 99%.
    const double fraction =
        total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    char percent[16];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    line += "  ";
    line += percent;
    line += "  " + FormatSize(done) + " / " + FormatSize(total);
    if (seconds > 0) {
        const double speed = static_cast<double>(done) / seconds;
        line += "  " + FormatSize(static_cast<std::uint64_t>(speed)) + "/s";
        if (speed > 0 && done < total) {
            line += "  剩余 " + FormatDuration(static_cast<double>(total - done) / speed);
        }
    }
    return line;
}

} // namespace tandrel::kit
