// Small pieces the file-based fuzz targets share: the input written to a
// file of the process's own, bounds on the work one input may ask for, and a
// console that shows nothing.
#pragma once

#include "console/console.h"
#include "io/file.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tandrel::kit::fuzz {

class QuietConsole : public Console {
  public:
    void Say(std::string_view) override {}
    void Warn(std::string_view) override {}
    void ShowProgress(std::string_view) override {}
    void ClearProgress() override {}
    std::optional<std::string> Ask(std::string_view) override { return std::nullopt; }
    bool Interrupted() override { return false; }
};

// Writes the input to /tmp/tandrel-NAME-fuzz-PID and returns that path.
inline std::string WriteInputFile(const std::string& name, std::span<const std::uint8_t> data) {
    const std::string path = "/tmp/tandrel-" + name + "-fuzz-" + std::to_string(::getpid());
    File out = File::CreateFresh(path);
    out.Write(data);
    out.Close();
    return path;
}

// Thrown once an input has used up its budget.
class Spent {};

// Counts work against a limit and throws Spent past it.
class Budget {
  public:
    explicit Budget(std::uint64_t limit) : limit_(limit) {}
    void Spend(std::uint64_t amount = 1) {
        used_ += amount;
        if (used_ > limit_) {
            throw Spent();
        }
    }

  private:
    std::uint64_t limit_;
    std::uint64_t used_ = 0;
};

// Reads a regular file's data through the reader's ReadData until `limit`
// bytes have come; the rest of the file is not needed to find faults.
template <typename Reader, typename Entry>
void ReadFirstBytes(Reader& reader, const Entry& entry, std::uint64_t limit) {
    Budget bytes(limit);
    try {
        reader.ReadData(entry, [&](std::uint64_t, std::span<const std::uint8_t> chunk) {
            bytes.Spend(chunk.size());
        });
    } catch (const Spent&) {
    }
}

} // namespace tandrel::kit::fuzz
