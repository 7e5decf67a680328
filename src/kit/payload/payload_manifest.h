// The manifest of an Android OTA payload (update_engine's DeltaArchiveManifest,
// major version 2): block size, minor version, the partitions with their
// sizes, hashes, operations and dm-verity fields, and the dynamic partition
// groups. Decoded with every length, count and hash size checked; fields we
// do not use are skipped. The operations stay encoded in the manifest's bytes
// and are decoded one at a time when they run, so a large manifest costs
// little more than its own bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::kit {

// The largest manifest read (the one part of a payload held whole).
inline constexpr std::uint64_t kMaxManifestSize = std::uint64_t{64} << 20;
inline constexpr std::size_t kMaxPayloadPartitions = 1024;
inline constexpr std::size_t kMaxPayloadOperations = std::size_t{1} << 21;
inline constexpr std::size_t kMaxExtentsPerOperation = std::size_t{1} << 20;
inline constexpr std::size_t kMaxPartitionGroups = 1024;
inline constexpr std::size_t kSha256Size = 32;

// Operation types (InstallOperation.Type), and 14: the vendors' zstd REPLACE.
enum class OperationType : std::uint32_t {
    Replace = 0,
    ReplaceBz = 1,
    Move = 2,
    Bsdiff = 3,
    SourceCopy = 4,
    SourceBsdiff = 5,
    Zero = 6,
    Discard = 7,
    ReplaceXz = 8,
    Puffdiff = 9,
    BrotliBsdiff = 10,
    Zucchini = 11,
    Lz4diffBsdiff = 12,
    Lz4diffPuffdiff = 13,
    ReplaceZstd = 14,
};

// "REPLACE_XZ"; "UNKNOWN_17" for a number we do not know.
std::string OperationTypeName(std::uint32_t type);
// Whether the operation reads the old partition.
bool OperationReadsSource(std::uint32_t type);

struct PayloadExtent {
    std::uint64_t startBlock = 0;
    std::uint64_t blockCount = 0;
    bool operator==(const PayloadExtent&) const = default;
};

struct PartitionInfo {
    std::optional<std::uint64_t> size;
    std::vector<std::uint8_t> hash; // SHA-256, or empty when not recorded
};

struct InstallOperation {
    std::uint32_t type = 0;
    std::optional<std::uint64_t> dataOffset; // from the start of the blobs
    std::uint64_t dataLength = 0;
    std::vector<PayloadExtent> srcExtents;
    std::optional<std::uint64_t> srcLength;
    std::vector<PayloadExtent> dstExtents;
    std::optional<std::uint64_t> dstLength;
    std::vector<std::uint8_t> dataSha256; // empty when not recorded
    std::vector<std::uint8_t> srcSha256;  // empty when not recorded
};

// What the manifest keeps of an operation without decoding it again.
struct OperationEntry {
    std::uint32_t type = 0;
    std::uint32_t encodedOffset = 0; // in the manifest's bytes
    std::uint32_t encodedSize = 0;
    std::uint64_t dataOffset = 0;
    std::uint64_t dataLength = 0;
    std::uint64_t dstBlocks = 0; // summed over its destination extents
};

struct PartitionUpdate {
    std::string name;
    std::optional<PartitionInfo> oldInfo;
    std::optional<PartitionInfo> newInfo;
    std::vector<OperationEntry> operations;
    std::optional<PayloadExtent> hashTreeDataExtent;
    std::optional<PayloadExtent> hashTreeExtent;
    std::string hashTreeAlgorithm;
    std::vector<std::uint8_t> hashTreeSalt;
    std::optional<PayloadExtent> fecDataExtent;
    std::optional<PayloadExtent> fecExtent;
    std::uint32_t fecRoots = 2;
    std::string version;

    bool HasHashTree() const { return hashTreeExtent.has_value(); }
    bool HasFec() const { return fecExtent.has_value(); }
    bool ReadsSource() const;
};

struct PartitionGroup {
    std::string name;
    std::uint64_t size = 0;
    std::vector<std::string> partitionNames;
};

struct DynamicPartitionMetadata {
    std::vector<PartitionGroup> groups;
    bool snapshotEnabled = false;
    bool vabcEnabled = false;
    std::string vabcCompression;
    std::optional<std::uint32_t> cowVersion;
};

struct PayloadManifest {
    std::vector<std::uint8_t> bytes; // the encoded manifest the operations are decoded from
    std::uint32_t blockSize = 4096;
    std::uint32_t minorVersion = 0; // 0: a full payload
    std::vector<PartitionUpdate> partitions;
    std::optional<std::int64_t> maxTimestamp;
    std::optional<DynamicPartitionMetadata> dynamicPartitions;
    bool partialUpdate = false;
    std::string securityPatchLevel;

    bool IsFull() const { return minorVersion == 0; }
};

// Decodes and checks a manifest; throws a Failure saying what is wrong.
PayloadManifest ParsePayloadManifest(std::vector<std::uint8_t> bytes);

// Decodes operation `index` of partition number `partition` (checked when
// the manifest was parsed).
InstallOperation DecodeOperation(const PayloadManifest& manifest, std::size_t partition,
                                 std::size_t index);

} // namespace tandrel::kit
