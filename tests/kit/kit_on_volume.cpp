// tandrel-kit on a simulated volume, for the command-line tests (never
// shipped): a small or a filling disk, or one as large as a test needs,
// without mounting anything.
//
//     kit_on_volume FREE CAPACITY COMMAND [ARGS...]
//
// The volume of every path has CAPACITY bytes and FREE bytes free at the
// start; whatever the program then allocates under its current folder fills
// it. The rest of the command line is tandrel-kit's.
#include "cli/command_line.h"
#include "io/volume.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::uint64_t AllocatedBytesUnder(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::uint64_t bytes = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator
             it(root, fs::directory_options::skip_permission_denied, error),
         end;
         !error && it != end; it.increment(error)) {
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) == 0) {
            bytes += static_cast<std::uint64_t>(info.st_blocks) * 512;
        }
    }
    return bytes;
}

bool ParseBytes(const char* text, std::uint64_t& value) {
    const std::string word(text);
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    return error == std::errc() && end == word.data() + word.size();
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t free = 0;
    std::uint64_t capacity = 0;
    if (argc < 4 || !ParseBytes(argv[1], free) || !ParseBytes(argv[2], capacity)) {
        std::fprintf(stderr, "usage: kit_on_volume FREE CAPACITY COMMAND [ARGS...]\n");
        return 2;
    }
    const std::filesystem::path root = std::filesystem::current_path();
    const std::uint64_t before = AllocatedBytesUnder(root);
    tandrel::kit::SimulateVolume([=](const std::string&) {
        const std::uint64_t now = AllocatedBytesUnder(root);
        const std::uint64_t used = now > before ? now - before : 0;
        return tandrel::kit::VolumeSpace{used < free ? free - used : 0, capacity};
    });
    const std::vector<std::string> args(argv + 3, argv + argc);
    tandrel::kit::SystemConsole console;
    return tandrel::kit::RunCommandLine(args, console);
}
