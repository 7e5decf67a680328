// ExtractPayload as the jobs call it: old images searched in the source
// folders in order, an output folder chosen per partition, outputs that
// exist kept when the caller declines to replace them.
#include "console/console.h"
#include "core/halt.h"
#include "io/file.h"
#include "payload/payload_extract.h"
#include "payload_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

namespace tandrel::kit {
namespace {

using namespace test;

// Block size written into every manifest here; extents count in these blocks.
constexpr std::uint64_t kBlock = 4096;

// A type 0 operation that takes data.size() bytes at `offset` in the data area and writes them
// from `startBlock` on. The count data.size() / kBlock assumes whole blocks, and field 8 carries
// the data's SHA-256.
Bytes ReplaceOperation(std::uint64_t offset, const Bytes& data, std::uint64_t startBlock) {
    return Cat({UintField(1, 0), UintField(2, offset), UintField(3, data.size()),
                BytesField(6, ExtentMessage(startBlock, data.size() / kBlock)),
                BytesField(8, Sha256(data))});
}

// boot: two blocks of data; system: its old image's blocks 2-3 copied to
// 0-1 and a new block 2; vendor: zeros.
struct Fixture {
    TempFolder folder;
    Bytes bootData = RandomBytes(2 * kBlock, 1);
    Bytes oldSystem = RandomBytes(4 * kBlock, 2);
    Bytes newBlock = RandomBytes(kBlock, 3);
    Bytes newSystem;
    std::string payload = folder / "payload.bin";

    Fixture() {
        // The new system is three blocks: old blocks 2-3, then newBlock.
        newSystem = Cat({Bytes(oldSystem.begin() + 2 * kBlock, oldSystem.end()), newBlock});
        // A type 4 operation that reads old blocks 2-3 (field 4) into new blocks 0-1 (field 6),
        // with the source blocks' SHA-256 as field 9.
        const Bytes copy =
            Cat({UintField(1, 4), BytesField(4, ExtentMessage(2, 2)),
                 BytesField(6, ExtentMessage(0, 2)),
                 BytesField(9, Sha256(Bytes(oldSystem.begin() + 2 * kBlock, oldSystem.end())))});
        // Size and hash of the old system image, nested as the partition's field 6; a source image
        // is accepted only if it matches them.
        const Bytes oldInfo =
            Cat({UintField(1, oldSystem.size()), BytesField(2, Sha256(oldSystem))});
        const Bytes system =
            Cat({PartitionMessage("system", newSystem.size(),
                                  {copy, ReplaceOperation(bootData.size(), newBlock, 2)},
                                  Sha256(newSystem)),
                 BytesField(6, oldInfo)});
        // A type 6 operation over blocks 0-2, with no data.
        const Bytes zero = Cat({UintField(1, 6), BytesField(6, ExtentMessage(0, 3))});
        const Bytes manifest = Cat(
            {UintField(3, kBlock), UintField(12, 8),
             BytesField(13, PartitionMessage("boot", bootData.size(),
                                             {ReplaceOperation(0, bootData, 0)}, Sha256(bootData))),
             BytesField(13, system),
             BytesField(13, PartitionMessage("vendor", 3 * kBlock, {zero},
                                             Sha256(Bytes(3 * kBlock, 0))))});
        // The data area is bootData at offset 0, then newBlock at offset 8192, which is the
        // bootData.size() given to the system's replace operation.
        WriteBytes(payload, PayloadFileBytes(manifest, Cat({bootData, newBlock})));
        CreateDirectories(folder / "empty");
        CreateDirectories(folder / "right");
        CreateDirectories(folder / "wrong");
        // "right" holds the old image the manifest describes. "wrong" holds other random bytes of
        // the same size, so its hash differs. "empty" holds no image.
        WriteBytes(folder / "right/system.img", oldSystem);
        WriteBytes(folder / "wrong/system.img", RandomBytes(4 * kBlock, 4));
    }
};

TEST(PayloadExtract, SearchesSourceFoldersInOrderAndSendsEachPartitionWhereAsked) {
    Fixture fixture;
    const TempFolder& folder = fixture.folder;
    // vendor.img exists before extraction, so its output path is offered to mayReplace.
    CreateDirectories(folder / "system_files");
    WriteBytes(folder / "system_files/vendor.img", Bytes{'o', 'l', 'd'});
    std::vector<std::string> asked;
    PayloadExtractOptions options;
    // "empty" has no system.img, so the search moves on and finds "right" before it ever reaches
    // "wrong".
    options.sourceFolders = {folder / "empty", folder / "right", folder / "wrong"};
    options.outputFolder = [&](const std::string& name) {
        return folder / (name == "boot" ? "boot_files" : "system_files");
    };
    // Declining keeps the old vendor.img, which then shows up in neither written nor failed.
    options.mayReplace = [&](const std::string& path) {
        asked.push_back(path);
        return false;
    };
    ScriptedConsole console;
    const PayloadExtractResult result = ExtractPayload(fixture.payload, options, console);
    EXPECT_TRUE(result.failed.empty());
    EXPECT_EQ(result.written, std::vector<std::string>({folder / "boot_files/boot.img",
                                                        folder / "system_files/system.img"}));
    EXPECT_EQ(asked, std::vector<std::string>{folder / "system_files/vendor.img"});
    EXPECT_EQ(ReadBytes(folder / "boot_files/boot.img"), fixture.bootData);
    EXPECT_EQ(ReadBytes(folder / "system_files/system.img"), fixture.newSystem);
    EXPECT_EQ(ReadBytes(folder / "system_files/vendor.img"), Bytes({'o', 'l', 'd'}));
}

TEST(PayloadExtract, TheFirstSourceFoundIsTheOneUsed) {
    Fixture fixture;
    const TempFolder& folder = fixture.folder;
    PayloadExtractOptions options;
    // "wrong" now comes first, so its image is the one taken and refused; the search does not fall
    // through to "right".
    options.sourceFolders = {folder / "wrong", folder / "right"};
    // Only these two partitions are extracted, so boot is neither written nor failed.
    options.partitions = {"system", "vendor"};
    options.outputFolder = [&](const std::string&) { return folder / "out"; };
    ScriptedConsole console;
    const PayloadExtractResult result = ExtractPayload(fixture.payload, options, console);
    EXPECT_EQ(result.written, std::vector<std::string>{folder / "out/vendor.img"});
    ASSERT_EQ(result.failed.size(), 1u);
    EXPECT_EQ(result.failed[0].partition, "system");
    // rfind(..., 0) == 0 checks that the message begins with the partition, the image path and the
    // mismatch.
    EXPECT_EQ(
        result.failed[0].message.rfind(
            "分区 system：原分区镜像 " + folder / "wrong/system.img" + " 与 payload 记录的不符", 0),
        0u)
        << result.failed[0].message;
    EXPECT_EQ(File::OpenRead(folder / "out/vendor.img").Size(), 3 * kBlock);
    // A failed partition leaves behind neither its image nor its partial file.
    EXPECT_FALSE(PathKind(folder / "out/system.img"));
    EXPECT_FALSE(PathKind(folder / "out/.system.img.tandrel-partial"));
}

// A stop request ends the whole extraction with one Halted failure, not as
// partitions that failed one by one, and leaves nothing behind.
TEST(PayloadExtract, AStopEndsTheWholeExtraction) {
    Fixture fixture;
    const TempFolder& folder = fixture.folder;
    PayloadExtractOptions options;
    options.sourceFolders = {folder / "right"};
    options.outputFolder = [&](const std::string&) { return folder / "out"; };
    ScriptedConsole console;
    // The stop is requested before the call and cleared afterwards, so later tests in the same
    // process run unstopped.
    RequestStop();
    std::string stopped;
    try {
        ExtractPayload(fixture.payload, options, console);
    } catch (const Halted& halted) {
        stopped = halted.what();
    }
    ClearStopRequest();
    EXPECT_NE(stopped.find("已按用户要求停止"), std::string::npos) << stopped;
    // Not even the output folder was created.
    EXPECT_FALSE(PathKind(folder / "out"));
}

// Bytes this process has read from files so far (rchar of /proc/self/io);
// nothing where the system does not tell.
std::optional<std::uint64_t> BytesReadByProcess() {
    // Each line reads as "name value". If the file is missing, the stream starts failed, the loop
    // never runs and the result is nullopt.
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);) {
        std::istringstream words(line);
        std::string name;
        std::uint64_t value = 0;
        if (words >> name >> value && name == "rchar:") {
            return value;
        }
    }
    return std::nullopt;
}

// A partition of zeros but for its last block, in a full update: the
// zeros are hashed for the final check without being read back.
TEST(PayloadExtract, BlocksNeverWrittenAreHashedUnread) {
    if (!BytesReadByProcess()) {
        GTEST_SKIP() << "no /proc/self/io";
    }
    // 32768 blocks of 4096 bytes each.
    constexpr std::uint64_t kBlocks = 32 * 1024; // 128 MiB
    TempFolder folder;
    const Bytes last = RandomBytes(kBlock, 5);
    Digest image(DigestKind::Sha256);
    const Bytes zeros(1 << 20, 0);
    // The expected hash feeds the first kBlocks - 1 blocks as 1 MiB zero chunks. The min cuts the
    // last chunk to 1 MiB - 4096. The random last block comes after.
    for (std::uint64_t i = 0; i < (kBlocks - 1) * kBlock; i += zeros.size()) {
        image.Write(std::span(zeros).first(static_cast<std::size_t>(
            std::min<std::uint64_t>(zeros.size(), (kBlocks - 1) * kBlock - i))));
    }
    image.Write(last);
    // A zero operation covers every block but the last. A replace fills the last block from the
    // only data, `last`, at offset 0.
    const Bytes zero = Cat({UintField(1, 6), BytesField(6, ExtentMessage(0, kBlocks - 1))});
    const Bytes manifest =
        Cat({UintField(3, kBlock),
             BytesField(13, PartitionMessage("data", kBlocks * kBlock,
                                             {zero, ReplaceOperation(0, last, kBlocks - 1)},
                                             image.Finish()))});
    WriteBytes(folder / "payload.bin", PayloadFileBytes(manifest, last));
    PayloadExtractOptions options;
    // No source folders are given, since nothing in this update reads an old image.
    options.outputFolder = [&](const std::string&) { return folder / "out"; };
    ScriptedConsole console;
    const std::uint64_t before = *BytesReadByProcess();
    const PayloadExtractResult result = ExtractPayload(folder / "payload.bin", options, console);
    const std::uint64_t read = *BytesReadByProcess() - before;
    ASSERT_TRUE(result.failed.empty()) << result.failed.front().message;
    EXPECT_EQ(result.written, std::vector<std::string>{folder / "out/data.img"});
    // Reading under 4 MiB for 128 MiB of output shows the zero blocks were not read back for the
    // final hash.
    EXPECT_LT(read, std::uint64_t{4} << 20);
}

} // namespace
} // namespace tandrel::kit
