// Files for the tests that click the panel's tool kit buttons: writing,
// reading and checking them with the tool kit's own code.
#pragma once

#include "console/console.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::testing {

using Bytes = std::vector<std::uint8_t>;

// Half random, half text-like bytes, so brotli has something to do.
Bytes SomeData(std::size_t size, unsigned seed);

Bytes ReadWhole(const std::string& path);
void WriteWhole(const std::string& path, const Bytes& bytes);
// False also when the file cannot be read (yet).
bool HasContents(const std::string& path, const Bytes& expected);
// Whether the file exists and holds `part`.
bool HoldsText(const std::string& path, std::string_view part);

// Paths for the kit are UTF-8, whatever the test file's execution character set.
std::string Utf8(std::u8string_view text);

// Copies a fixture made on the build machine (TANDREL_FIXTURES_DIR) to `to`.
void CopyFixture(const std::string& name, const std::string& to);

// Builds a small ext4 image at `image` holding `data` at `inner`.
void BuildImageHolding(const std::string& image, const std::string& scratch,
                       const std::string& inner, const Bytes& data);
// The bytes of `inner` inside an ext4 image, read by unpacking it anew.
Bytes FileInImage(const std::string& image, const std::string& scratch, const std::string& inner);

// The kit's messages are not what these tests look at.
class QuietConsole : public kit::Console {
  public:
    void Say(std::string_view) override {}
    void Warn(std::string_view) override {}
    void ShowProgress(std::string_view) override {}
    void ClearProgress() override {}
    std::optional<std::string> Ask(std::string_view) override { return std::nullopt; }
    bool Interrupted() override { return false; }
};

} // namespace tandrel::testing
