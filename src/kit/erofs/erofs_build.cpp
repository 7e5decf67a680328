/*
 * Builds an EROFS image from a folder and its records. Block size, UUID, volume name, build time
 * and compression come from the parameters record when one exists, or from a fresh default profile
 * when none does, and a non-empty compression string in the request then replaces the algorithm
 * and level. Every parameter is range-checked and throws a Failure before the image file is
 * opened. The tree is planned, free space is checked against a worst-case size, and the image is
 * written to a staged path. A sparse build writes beside the output with a ".raw" suffix and
 * converts that file; otherwise the staged file is committed as the output.
 */
#include "erofs/erofs_build.h"

#include "console/progress.h"
#include "convert/conversions.h"
#include "core/failure.h"
#include "erofs/erofs_writer.h"
#include "io/path.h"
#include "io/staged_output.h"
#include "io/volume.h"
#include "records/tree_plan.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>

namespace tandrel::kit {
namespace {

// Metadata bytes an entry may take at most besides its data: an extended
// inode, attributes, a tail or an index block; for the free-space check.
constexpr std::uint64_t kMetadataPerEntry = 8192;

// Wall-clock seconds since 1970, used as the build time of an image that has no records.
std::uint64_t NowSeconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Each random_device draw is cut to its low 8 bits, one draw per byte of the 16.
std::array<std::uint8_t, 16> RandomUuid() {
    std::random_device random;
    std::array<std::uint8_t, 16> uuid{};
    for (std::uint8_t& byte : uuid) {
        byte = static_cast<std::uint8_t>(random());
    }
    uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0F) | 0x40); // version 4
    // Sets the top two bits of byte 8 to binary 10, the variant field that goes with version 4.
    uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3F) | 0x80);
    return uuid;
}

// Reads 32 hex digits in pairs, with dashes allowed only between pairs: "12-34" reads as two
// bytes, while "1-234" fails because the pair "1-" is not hex. Fewer or more than 16 pairs give
// nullopt, and so does empty text.
std::optional<std::array<std::uint8_t, 16>> ParseUuid(std::string_view text) {
    std::array<std::uint8_t, 16> uuid{};
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '-') {
            ++i;
            continue;
        }
        unsigned value = 0;
        // A 17th pair, a lone trailing digit, or a pair whose two characters are not both hex all
        // reject the text.
        if (byte == uuid.size() || i + 2 > text.size() ||
            std::from_chars(text.data() + i, text.data() + i + 2, value, 16).ptr !=
                text.data() + i + 2) {
            return std::nullopt;
        }
        uuid[byte++] = static_cast<std::uint8_t>(value);
        i += 2;
    }
    if (byte != uuid.size()) {
        return std::nullopt;
    }
    return uuid;
}

// The dictionary of lzma clusters: eight clusters' worth, at least 32 KiB
// and at most the 8 MiB kernels accept.
std::uint32_t LzmaDictionary(const ErofsCompressionSettings& settings) {
    // The cluster size in bytes is multiplied by eight and kept within 32 KiB to 8 MiB. For
    // example, 4096-byte blocks in one-block clusters give 32768, which is exactly the floor, and
    // 16-block clusters give 512 KiB.
    const std::uint64_t cluster = std::uint64_t{settings.clusterBlocks} * settings.blockSize;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(8 * cluster, 32 << 10, 8 << 20));
}

// One row per accepted name: lz4 and lz4hc share an algorithm and differ only in highCompression,
// and defaultLevel applies when no ",LEVEL" is given.
struct AlgorithmChoice {
    std::string_view name;
    ErofsAlgorithm algorithm;
    bool highCompression;
    int defaultLevel;
    int maxLevel; // 0: no levels
};

// lz4 has maxLevel 0, so "lz4,3" is rejected.
constexpr AlgorithmChoice kAlgorithms[] = {
    {"lz4", ErofsAlgorithm::Lz4, false, 0, 0},
    {"lz4hc", ErofsAlgorithm::Lz4, true, 9, 12},
    {"lzma", ErofsAlgorithm::Lzma, false, 6, 9},
};

// "lz4", "lz4hc[,LEVEL]", "lzma[,LEVEL]" or "none".
std::optional<ErofsCompressionSettings> ParseCompression(const std::string& text,
                                                         ErofsCompressionSettings settings) {
    // Only the name before the first comma is looked up. "none" alone returns nullopt, meaning no
    // compression, while "none,3" is an unknown name and throws. Block size and cluster blocks
    // pass through from `settings` unchanged.
    const std::size_t comma = text.find(',');
    const std::string name = text.substr(0, comma);
    if (name == "none" && comma == std::string::npos) {
        return std::nullopt;
    }
    const auto* choice = std::find_if(std::begin(kAlgorithms), std::end(kAlgorithms),
                                      [&](const AlgorithmChoice& c) { return c.name == name; });
    if (choice == std::end(kAlgorithms)) {
        throw Failure("不支持的压缩方式 " + text + "（可用：lz4、lz4hc[,1-12]、lzma[,0-9]、none）");
    }
    settings.algorithm = choice->algorithm;
    settings.highCompression = choice->highCompression;
    settings.level = choice->defaultLevel;
    // The dictionary is derived from the passed block size and cluster blocks, so the caller must
    // set both before calling.
    settings.lzmaDictionary = LzmaDictionary(settings);
    if (comma != std::string::npos) {
        const std::string level = text.substr(comma + 1);
        int value = 0;
        const auto [end, error] = std::from_chars(level.data(), level.data() + level.size(), value);
        // lzma takes levels 0 to 9 and lz4hc takes 1 to 12. "lz4hc,13", "lzma," and "lz4hc,9x" all
        // throw.
        if (choice->maxLevel == 0 || error != std::errc() || end != level.data() + level.size() ||
            value < (choice->algorithm == ErofsAlgorithm::Lzma ? 0 : 1) ||
            value > choice->maxLevel) {
            throw Failure("压缩等级无效：" + text + "（lz4hc 的等级为 1 到 12，lzma 为 0 到 9）");
        }
        settings.level = value;
    }
    return settings;
}

// Android's profile: 4 KiB blocks, lz4hc level 9 in one-block clusters.
ErofsWriteParameters AndroidProfile() {
    // Block size and compression are whatever the default-constructed structs hold; only the UUID
    // and build time differ from call to call.
    ErofsWriteParameters params;
    params.compression = ErofsCompressionSettings{};
    params.uuid = RandomUuid();
    params.buildTime = NowSeconds();
    return params;
}

std::uint32_t CheckedBlockSize(std::uint32_t size) {
    // size & (size - 1) is zero only for powers of two: 4096 passes and 6144 fails.
    if (size < 512 || size > 65536 || (size & (size - 1)) != 0) {
        throw Failure("参数记录中的块大小 " + std::to_string(size) +
                      " 无效（须为 512 到 65536 之间的 2 的幂）");
    }
    return size;
}

// What the parameters record says. An image whose files used an algorithm
// this builder does not write is rebuilt with lz4hc, and the console says so.
ErofsWriteParameters RecordedParameters(const PartitionRecords& records, const std::string& file,
                                        Console& console) {
    const ParameterReader read(records, file);
    ErofsWriteParameters params;
    params.blockSize = CheckedBlockSize(read.Number32("block_size"));
    const std::optional<std::array<std::uint8_t, 16>> uuid = ParseUuid(read.Text("uuid"));
    if (!uuid) {
        throw Failure("参数记录中 uuid 的值无效：" + file);
    }
    params.uuid = *uuid;
    params.volumeName = read.EscapedText("volume_name");
    if (params.volumeName.size() > 16) {
        throw Failure("参数记录中的卷名超过 16 字节：" + file);
    }
    params.buildTime = read.Time("build_time");
    params.buildTimeNanoseconds = read.Number32("build_time_nsec");
    if (params.buildTimeNanoseconds >= 1000000000) {
        throw Failure("参数记录中 build_time_nsec 的值无效：" + file);
    }
    // With "none", the function returns before any compression settings are assigned.
    const std::string used = read.Text("compression");
    if (used == "none") {
        return params;
    }
    ErofsCompressionSettings settings;
    settings.blockSize = params.blockSize;
    const std::uint64_t cluster = read.Number("max_pcluster_size");
    // The cluster size must be a positive multiple of the block size, no larger than 1 MiB. For
    // example, 65536 with 4096-byte blocks gives 16 cluster blocks.
    if (cluster % params.blockSize != 0 || cluster == 0 || cluster > (1u << 20)) {
        throw Failure("参数记录中 max_pcluster_size 的值无效：" + file);
    }
    settings.clusterBlocks = static_cast<std::uint32_t>(cluster / params.blockSize);
    if (used == "lzma") {
        // Parsing "lzma" sets level 6 and the derived dictionary. A nonzero recorded dictionary
        // replaces it, clamped to the range 4 KiB to 8 MiB.
        params.compression = ParseCompression("lzma", settings);
        const std::uint32_t dictionary = read.Number32("lzma_dict_size");
        if (dictionary != 0) {
            params.compression->lzmaDictionary =
                std::clamp<std::uint32_t>(dictionary, 4096, 8 << 20);
        }
        return params;
    }
    // Both "lz4" and any unknown name take the default-constructed settings with the recorded
    // block and cluster sizes; only unknown names are reported to the console.
    if (used != "lz4") {
        console.Say("原镜像的文件用 " + used + " 压缩；本工具按 lz4hc 压缩重建");
    }
    params.compression = settings;
    return params;
}

// Image bytes the build may write at most: the files as they are (data
// that does not compress is stored plain) and metadata for every entry.
std::uint64_t MostBytes(const std::vector<PlannedEntry>& plan, std::uint32_t blockSize) {
    // Each entry is allowed its metadata plus one block of rounding. For example, 1000 entries
    // with 4096-byte blocks add 12,288,000 bytes to the file bytes.
    return PlannedFileBytes(plan) + plan.size() * (kMetadataPerEntry + blockSize);
}

} // namespace

ErofsBuildResult BuildErofs(const ErofsBuildRequest& request, Console& console) {
    TreeSources sources = StartTreeBuild(request);
    ErofsWriteParameters params;
    if (sources.recorded) {
        params = RecordedParameters(sources.records,
                                    RecordFilePath(request.configDir, request.name, "parameters"),
                                    console);
    } else {
        console.Say("没有找到 " + request.name + " 的记录（" + request.configDir +
                    "），按 Android 的常用参数新建 EROFS 镜像（4 KiB 块，lz4hc 9 级压缩）");
        params = AndroidProfile();
    }
    if (!request.compression.empty()) {
        // With recorded compression, the override keeps the recorded cluster size; otherwise it
        // starts from defaults. The image's block size is set either way.
        ErofsCompressionSettings settings = params.compression.value_or(ErofsCompressionSettings{});
        settings.blockSize = params.blockSize;
        params.compression = ParseCompression(request.compression, settings);
    }
    const std::vector<PlannedEntry> plan = PlanTree(request, sources, console, params.buildTime);

    const bool sparse = BuildsSparse(request, sources);
    const std::uint64_t most = MostBytes(plan, params.blockSize);
    // A sparse build holds the raw image and its sparse copy on disk at once, hence twice the
    // worst case.
    RequireSpace(request.output, sparse ? 2 * most : most, most);
    ErofsBuildResult result;
    result.sparse = sparse;
    result.entries = plan.size();
    const SpaceWatch watch(request.output);
    StagedPath raw(sparse ? request.output + ".raw" : request.output);
    {
        File image = File::CreateFresh(raw.Path());
        Progress progress(console, "写入 " + std::string(BaseName(request.output)),
                          PlannedFileBytes(plan));
        // Progress counts planned file bytes, while result.size is the size the writer reports for
        // the image.
        result.size = WriteErofsImage(image, plan, params, progress).size;
        // The image is closed inside this scope before the conversion reads it or the commit
        // renames it.
        image.Close();
    }
    if (sparse) {
        ImageToSparse(raw.Path(), request.output, console);
    } else {
        raw.Commit();
    }
    result.path = request.output;
    return result;
}

} // namespace tandrel::kit
