#include "kit_test_files.h"

#include "program_driver.h"

#include "core/failure.h"
#include "ext4/ext4_build.h"
#include "ext4/ext4_extract.h"
#include "io/file.h"
#include "io/path.h"
#include "io/windows_text.h"

#include <random>

namespace tandrel::testing {

Bytes SomeData(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i % 2 == 0 ? generator() : 'a' + i % 7);
    }
    return bytes;
}

Bytes ReadWhole(const std::string& path) {
    kit::File file = kit::File::OpenRead(path);
    Bytes bytes(static_cast<std::size_t>(file.Size()));
    file.ReadExactAt(0, bytes);
    return bytes;
}

void WriteWhole(const std::string& path, const Bytes& bytes) {
    kit::File file = kit::File::CreateFresh(path);
    file.Write(bytes);
    file.Close();
}

bool HasContents(const std::string& path, const Bytes& expected) {
    try {
        return ReadWhole(path) == expected;
    } catch (const kit::Failure&) {
        return false;
    }
}

bool HoldsText(const std::string& path, std::string_view part) {
    try {
        const Bytes bytes = ReadWhole(path);
        return std::string(bytes.begin(), bytes.end()).find(part) != std::string::npos;
    } catch (const kit::Failure&) {
        return false;
    }
}

std::string Utf8(std::u8string_view text) {
    return std::string(text.begin(), text.end());
}

void CopyFixture(const std::string& name, const std::string& to) {
    WriteWhole(to, ReadWhole(kit::WideToUtf8(driver::Widened(TANDREL_FIXTURES_DIR)) + "\\" + name));
}

void BuildImageHolding(const std::string& image, const std::string& scratch,
                       const std::string& inner, const Bytes& data) {
    const std::string tree = scratch + "\\tree";
    kit::RemoveTree(tree);
    kit::CreateDirectories(kit::ParentPath(tree + "\\" + inner));
    WriteWhole(tree + "\\" + inner, data);
    kit::Ext4BuildRequest request;
    request.folder = tree;
    request.output = image;
    request.configDir = scratch + "\\no-records";
    request.name = kit::StemOf(kit::BaseName(image));
    QuietConsole console;
    kit::BuildExt4(request, console);
}

Bytes FileInImage(const std::string& image, const std::string& scratch, const std::string& inner) {
    QuietConsole console;
    kit::RemoveTree(scratch);
    kit::ExtractExt4(image, scratch + "\\system", {}, console);
    return ReadWhole(scratch + "\\system\\" + inner);
}

} // namespace tandrel::testing
