// The kit's patch code on files, for the tests against Debian's tools (never
// shipped):
//
//     kit_patch_tools bspatch OLD NEW PATCH
//
// A Failure is said on standard error with exit status 1.
#include "bsdiff/bsdiff_patch.h"
#include "core/failure.h"
#include "io/file.h"

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tandrel::kit {
namespace {

class FileRandomReader : public RandomReader {
  public:
    explicit FileRandomReader(const std::string& path) : file_(File::OpenRead(path)) {}
    std::uint64_t Size() const override { return file_.Size(); }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        file_.ReadExactAt(offset, buffer);
    }

  private:
    File file_;
};

using Arguments = std::vector<std::string>;

void Bspatch(const Arguments& args) {
    FileRandomReader old(args.at(0));
    FileRandomReader patch(args.at(2));
    File out = File::CreateNew(args.at(1));
    ApplyBsdiffPatch(patch, old, out);
    out.Close();
}

struct Command {
    std::size_t arguments;
    std::function<void(const Arguments&)> run;
};

const std::map<std::string, Command> kCommands = {
    {"bspatch", {3, Bspatch}},
};

} // namespace
} // namespace tandrel::kit

int main(int argc, char** argv) {
    using namespace tandrel::kit;
    const Arguments args(argv + 1, argv + argc);
    const auto command = args.empty() ? kCommands.end() : kCommands.find(args[0]);
    if (command == kCommands.end() || args.size() != command->second.arguments + 1) {
        std::fprintf(stderr, "usage: kit_patch_tools bspatch OLD NEW PATCH\n");
        return 2;
    }
    try {
        command->second.run(Arguments(args.begin() + 1, args.end()));
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}
