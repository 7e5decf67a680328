// The kit's patch code on files, for the tests against Debian's tools (never
// shipped):
//
//     kit_patch_tools bspatch OLD NEW PATCH
//     kit_patch_tools verity IN OUT DATA_SIZE BLOCK sha1|sha256 SALT ROOTS
//
// verity writes to OUT the data, its hash tree and the parity of both, as
// an Android partition holds them, and says the root hash; SALT is hex, "-"
// for none, and ROOTS 0 leaves the parity out.
//
// A Failure is said on standard error with exit status 1.
#include "bsdiff/bsdiff_patch.h"
#include "core/digest.h"
#include "core/failure.h"
#include "io/file.h"
#include "verity/fec.h"
#include "verity/hash_tree.h"

#include <charconv>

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

std::uint64_t Number(const std::string& word) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (error != std::errc() || end != word.data() + word.size()) {
        throw Failure("not a number: " + word);
    }
    return value;
}

std::uint32_t SmallNumber(const std::string& word) {
    const std::uint64_t value = Number(word);
    if (value > UINT32_MAX) {
        throw Failure("too large: " + word);
    }
    return static_cast<std::uint32_t>(value);
}

DigestKind Algorithm(const std::string& word) {
    if (word != "sha1" && word != "sha256") {
        throw Failure("no such hash: " + word);
    }
    return word == "sha1" ? DigestKind::Sha1 : DigestKind::Sha256;
}

std::vector<std::uint8_t> Salt(const std::string& hex) {
    std::vector<std::uint8_t> salt;
    for (std::size_t i = 0; hex != "-" && i + 2 <= hex.size(); i += 2) {
        std::uint8_t value = 0;
        if (std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16).ec != std::errc()) {
            throw Failure("not hex: " + hex);
        }
        salt.push_back(value);
    }
    return salt;
}

// The first DATA_SIZE bytes of IN, then their hash tree, then the parity
// of both, in OUT: the layout of an Android partition.
void Verity(const Arguments& args) {
    const std::uint64_t dataSize = Number(args.at(2));
    const std::uint32_t blockSize = SmallNumber(args.at(3));
    const DigestKind algorithm = Algorithm(args.at(4));
    const std::uint32_t roots = SmallNumber(args.at(6));
    const std::uint64_t treeSize = HashTreeSize(dataSize, blockSize, algorithm);
    const std::uint64_t fecSize = roots == 0 ? 0 : FecSize(dataSize + treeSize, roots, blockSize);
    File in = File::OpenRead(args.at(0));
    File out = File::CreateNew(args.at(1));
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (std::uint64_t done = 0; done < dataSize;) {
        const auto piece = std::span(buffer).first(
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), dataSize - done)));
        in.ReadExactAt(done, piece);
        out.Write(piece);
        done += piece.size();
    }
    out.SetSize(dataSize + treeSize + fecSize);
    const HashTreeLayout tree{0,         dataSize,  dataSize,        treeSize,
                              blockSize, algorithm, Salt(args.at(5))};
    std::printf("%s\n", HexOf(WriteHashTree(out, tree)).c_str());
    if (roots > 0) {
        WriteFec(out, {0, dataSize + treeSize, dataSize + treeSize, fecSize, roots, blockSize});
    }
    out.Close();
}

struct Command {
    std::size_t arguments;
    std::function<void(const Arguments&)> run;
};

const std::map<std::string, Command> kCommands = {
    {"bspatch", {3, Bspatch}},
    {"verity", {7, Verity}},
};

} // namespace
} // namespace tandrel::kit

int main(int argc, char** argv) {
    using namespace tandrel::kit;
    const Arguments args(argv + 1, argv + argc);
    const auto command = args.empty() ? kCommands.end() : kCommands.find(args[0]);
    if (command == kCommands.end() || args.size() != command->second.arguments + 1) {
        std::fprintf(stderr, "usage: kit_patch_tools bspatch|verity ARGS...\n");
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
