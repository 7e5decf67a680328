// The progress line of long work: percentage, amount done, speed and time
// left, redrawn at most four times a second. Ctrl+C stops the work here.
#pragma once

#include "console/console.h"
#include "io/stream.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tandrel::kit {

class Progress {
  public:
    Progress(Console& console, std::string label, std::uint64_t total);
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress();

    // Counts `amount` more units done; throws a Failure when the user stopped the work.
    void Advance(std::uint64_t amount);

  private:
    using Clock = std::chrono::steady_clock;

    Console& console_;
    std::string label_;
    std::uint64_t total_;
    std::uint64_t done_ = 0;
    Clock::time_point start_;
    Clock::time_point lastShown_;
};

// Counts the bytes read through it on a progress line.
class ProgressReader : public ByteReader {
  public:
    ProgressReader(ByteReader& inner, Progress& progress) : inner_(inner), progress_(progress) {}
    std::size_t Read(std::span<std::uint8_t> buffer) override {
        const std::size_t got = inner_.Read(buffer);
        progress_.Advance(got);
        return got;
    }

  private:
    ByteReader& inner_;
    Progress& progress_;
};

// "1.50 GiB", "512 B".
std::string FormatSize(std::uint64_t bytes);
// "0:07", "1:02:03".
std::string FormatDuration(double seconds);
std::string FormatProgressLine(std::string_view label, std::uint64_t done, std::uint64_t total,
                               double seconds);

} // namespace tandrel::kit
