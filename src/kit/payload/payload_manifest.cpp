/*
 * Decodes the protobuf-encoded payload manifest into a PayloadManifest, bounding every count, and
 * later decodes single install operations on demand. ParsePayloadManifest moves the bytes into the
 * manifest and runs ManifestParser. The parser walks the top-level fields through WireReader and
 * uses Nested to descend into partitions, operations, extents, partition info and dynamic
 * partition groups; unknown field numbers are ignored. Each operation is parsed once to check it,
 * but only an OperationEntry holding its offset and size within manifest.bytes is kept.
 * DecodeOperation reparses that slice when needed. Problems are reported through Malformed with a
 * description naming the partition and operation, counted from one.
 */
#include "payload/payload_manifest.h"

#include "console/console.h"
#include "core/failure.h"
#include "payload/protobuf_wire.h"

#include <algorithm>
#include <limits>
#include <set>

namespace tandrel::kit {
namespace {

// The block size must lie in this range and be a power of two; the check is at the end of Parse.
constexpr std::uint32_t kMinBlockSize = 512;
constexpr std::uint32_t kMaxBlockSize = 65536;
// Limits group members summed over all groups in the manifest; groupMembers_ does the counting.
constexpr std::size_t kMaxGroupMembers = 65536;

// Indexed by type number, so the order must match OperationType; for example, index 14 is
// REPLACE_ZSTD.
constexpr const char* kOperationNames[] = {
    "REPLACE",       "REPLACE_BZ", "MOVE",           "BSDIFF",           "SOURCE_COPY",
    "SOURCE_BSDIFF", "ZERO",       "DISCARD",        "REPLACE_XZ",       "PUFFDIFF",
    "BROTLI_BSDIFF", "ZUCCHINI",   "LZ4DIFF_BSDIFF", "LZ4DIFF_PUFFDIFF", "REPLACE_ZSTD",
};

// Indices are shown from one, so partition index 0 reads as the first.
std::string PartitionWhat(std::size_t index) {
    return "payload 清单中的第 " + std::to_string(index + 1) + " 个分区";
}

std::string OperationWhat(std::size_t partition, std::size_t operation) {
    return PartitionWhat(partition) + "的第 " + std::to_string(operation + 1) + " 个操作";
}

// A SHA-256 field: 32 bytes, or none.
std::vector<std::uint8_t> Sha256Field(const WireReader& reader, const WireField& field) {
    // An empty field means no hash and is accepted. Any other length than 32, for example 20
    // bytes, is refused.
    std::vector<std::uint8_t> hash = reader.Bytes(field);
    if (!hash.empty() && hash.size() != kSha256Size) {
        reader.Malformed("字段 " + std::to_string(field.number) + " 的 SHA-256 有 " +
                         std::to_string(hash.size()) + " 字节，应为 32 字节");
    }
    return hash;
}

PayloadExtent ParseExtent(const WireReader& parent, const WireField& field) {
    // The nested reader's description extends the parent's, so errors point into the right
    // partition or operation.
    WireReader reader = parent.Nested(field, parent.What() + "的区段");
    PayloadExtent extent;
    // A missing field keeps 0, and a repeated field keeps its last value.
    for (WireField inner; reader.Next(inner);) {
        if (inner.number == 1) {
            extent.startBlock = reader.Uint64(inner);
        } else if (inner.number == 2) {
            extent.blockCount = reader.Uint64(inner);
        }
    }
    // Ensures startBlock + blockCount fits in 64 bits, so the end block can be computed without
    // wrapping. For example, start 2^64-1 with count 1 is refused.
    if (extent.blockCount > std::numeric_limits<std::uint64_t>::max() - extent.startBlock) {
        reader.Malformed("区段的结尾超出 64 位");
    }
    return extent;
}

PartitionInfo ParsePartitionInfo(const WireReader& parent, const WireField& field) {
    WireReader reader = parent.Nested(field, parent.What() + "的分区信息");
    PartitionInfo info;
    for (WireField inner; reader.Next(inner);) {
        if (inner.number == 1) {
            info.size = reader.Uint64(inner);
        } else if (inner.number == 2) {
            info.hash = Sha256Field(reader, inner);
        }
    }
    return info;
}

void AddExtent(const WireReader& reader, const WireField& field,
               std::vector<PayloadExtent>& extents) {
    // Checked before each push. Source and destination extents live in separate vectors, so each
    // kind has its own limit.
    if (extents.size() >= kMaxExtentsPerOperation) {
        reader.Malformed("区段超过 " + std::to_string(kMaxExtentsPerOperation) + " 个");
    }
    extents.push_back(ParseExtent(reader, field));
}

// typed records whether field 1 was present, since type 0 (REPLACE) is also the default and cannot
// show presence.
void ReadOperationField(const WireReader& reader, const WireField& field, InstallOperation& op,
                        bool& typed) {
    switch (field.number) {
    case 1:
        op.type = reader.Uint32(field);
        typed = true;
        break;
    case 2:
        op.dataOffset = reader.Uint64(field);
        break;
    case 3:
        op.dataLength = reader.Uint64(field);
        break;
    case 4:
        AddExtent(reader, field, op.srcExtents);
        break;
    case 5:
        op.srcLength = reader.Uint64(field);
        break;
    case 6:
        AddExtent(reader, field, op.dstExtents);
        break;
    case 7:
        op.dstLength = reader.Uint64(field);
        break;
    case 8:
        op.dataSha256 = Sha256Field(reader, field);
        break;
    case 9:
        op.srcSha256 = Sha256Field(reader, field);
        break;
    default:
        break;
    }
}

InstallOperation ParseOperation(std::span<const std::uint8_t> bytes, std::string what) {
    WireReader reader(bytes, std::move(what), 2);
    InstallOperation op;
    bool typed = false;
    for (WireField field; reader.Next(field);) {
        ReadOperationField(reader, field, op, typed);
    }
    if (!typed) {
        reader.Malformed("没有操作类型");
    }
    // A missing dataOffset counts as 0, and offset plus length must fit in 64 bits.
    if (op.dataLength > std::numeric_limits<std::uint64_t>::max() - op.dataOffset.value_or(0)) {
        reader.Malformed("数据的结尾超出 64 位");
    }
    return op;
}

// Sums the destination block counts, checking for overflow before each addition.
std::uint64_t BlockCount(const std::vector<PayloadExtent>& extents, const WireReader& reader) {
    std::uint64_t blocks = 0;
    for (const PayloadExtent& extent : extents) {
        if (extent.blockCount > std::numeric_limits<std::uint64_t>::max() - blocks) {
            reader.Malformed("目标区段的块数之和超出 64 位");
        }
        blocks += extent.blockCount;
    }
    return blocks;
}

class ManifestParser {
  public:
    explicit ManifestParser(PayloadManifest& manifest) : manifest_(manifest) {}

    void Parse() {
        WireReader reader(manifest_.bytes, "payload 清单");
        for (WireField field; reader.Next(field);) {
            ReadField(reader, field);
        }
        // Checked after every field is read, so field 3 may appear anywhere, and a manifest
        // without it keeps the default 4096. size & (size - 1) clears the lowest set bit: 4096
        // gives 0, while 3000 does not.
        const std::uint32_t size = manifest_.blockSize;
        if (size < kMinBlockSize || size > kMaxBlockSize || (size & (size - 1)) != 0) {
            reader.Malformed("块大小 " + std::to_string(size) + " 不是 512 到 65536 之间的 2 的幂");
        }
    }

  private:
    // A repeated scalar field overwrites the earlier value, and each field 13 appends a partition.
    void ReadField(const WireReader& reader, const WireField& field) {
        switch (field.number) {
        case 3:
            manifest_.blockSize = reader.Uint32(field);
            break;
        case 12:
            manifest_.minorVersion = reader.Uint32(field);
            break;
        case 13:
            AddPartition(reader, field);
            break;
        case 14:
            manifest_.maxTimestamp = reader.Int64(field);
            break;
        case 15:
            manifest_.dynamicPartitions = ParseDynamicPartitions(reader, field);
            break;
        case 16:
            manifest_.partialUpdate = reader.Bool(field);
            break;
        case 18:
            manifest_.securityPatchLevel = reader.String(field);
            break;
        default:
            break;
        }
    }

    void AddPartition(const WireReader& parent, const WireField& field) {
        const std::size_t index = manifest_.partitions.size();
        // Checked before parsing, so with a limit of 1024 the 1025th partition is refused.
        if (index >= kMaxPayloadPartitions) {
            parent.Malformed("分区超过 " + std::to_string(kMaxPayloadPartitions) + " 个");
        }
        WireReader reader = parent.Nested(field, PartitionWhat(index));
        PartitionUpdate partition;
        bool named = false;
        for (WireField inner; reader.Next(inner);) {
            if (inner.number == 1) {
                partition.name = reader.String(inner);
                named = true;
            } else if (inner.number == 8) {
                // ThrowIfStopRequested is polled once per operation.
                ThrowIfStopRequested();
                partition.operations.push_back(
                    ReadOperationEntry(reader, inner, index, partition.operations.size()));
            } else {
                ReadPartitionField(reader, inner, partition);
            }
        }
        // Both a missing name field and an empty name are refused.
        if (!named || partition.name.empty()) {
            reader.Malformed("没有分区名");
        }
        // names_ spans all partitions, so a name already seen, such as a second system, is
        // refused.
        if (!names_.insert(partition.name).second) {
            reader.Malformed("分区名重复：" + partition.name);
        }
        manifest_.partitions.push_back(std::move(partition));
    }

    // Static because these fields touch only the partition, not the parser's counters or name set.
    static void ReadPartitionField(const WireReader& reader, const WireField& field,
                                   PartitionUpdate& partition) {
        switch (field.number) {
        case 6:
            partition.oldInfo = ParsePartitionInfo(reader, field);
            break;
        case 7:
            partition.newInfo = ParsePartitionInfo(reader, field);
            break;
        case 10:
            partition.hashTreeDataExtent = ParseExtent(reader, field);
            break;
        case 11:
            partition.hashTreeExtent = ParseExtent(reader, field);
            break;
        case 12:
            partition.hashTreeAlgorithm = reader.String(field);
            break;
        case 13:
            partition.hashTreeSalt = reader.Bytes(field);
            break;
        case 14:
            partition.fecDataExtent = ParseExtent(reader, field);
            break;
        case 15:
            partition.fecExtent = ParseExtent(reader, field);
            break;
        case 16:
            partition.fecRoots = reader.Uint32(field);
            break;
        case 17:
            partition.version = reader.String(field);
            break;
        default:
            break;
        }
    }

    OperationEntry ReadOperationEntry(const WireReader& reader, const WireField& field,
                                      std::size_t partition, std::size_t index) {
        // operations_ counts across all partitions, so the limit applies to the whole manifest,
        // not to one partition.
        if (++operations_ > kMaxPayloadOperations) {
            reader.Malformed("操作总数超过 " + std::to_string(kMaxPayloadOperations) + " 个");
        }
        // Only a length-delimited field carries bytes that can be parsed as a message.
        if (field.type != WireType::Bytes) {
            reader.Malformed("第 " + std::to_string(index + 1) + " 个操作不是消息");
        }
        const InstallOperation op = ParseOperation(field.bytes, OperationWhat(partition, index));
        OperationEntry entry;
        entry.type = op.type;
        // field.bytes points into manifest_.bytes, so the pointer difference is the operation's
        // offset there. The manifest is at most 64 MiB, so the offset and size fit in 32 bits.
        entry.encodedOffset =
            static_cast<std::uint32_t>(field.bytes.data() - manifest_.bytes.data());
        entry.encodedSize = static_cast<std::uint32_t>(field.bytes.size());
        // Keeps only the values needed without decoding again. Extents and hashes are dropped here
        // and come back through DecodeOperation.
        entry.dataOffset = op.dataOffset.value_or(0);
        entry.dataLength = op.dataLength;
        entry.dstBlocks = BlockCount(op.dstExtents, reader);
        return entry;
    }

    DynamicPartitionMetadata ParseDynamicPartitions(const WireReader& parent,
                                                    const WireField& field) {
        WireReader reader = parent.Nested(field, "payload 清单中的动态分区信息");
        DynamicPartitionMetadata metadata;
        for (WireField inner; reader.Next(inner);) {
            switch (inner.number) {
            case 1:
                // Bounds the groups within one dynamic-partition message; a later field 15
                // replaces the whole metadata.
                if (metadata.groups.size() >= kMaxPartitionGroups) {
                    reader.Malformed("分组超过 " + std::to_string(kMaxPartitionGroups) + " 个");
                }
                metadata.groups.push_back(ParseGroup(reader, inner));
                break;
            case 2:
                metadata.snapshotEnabled = reader.Bool(inner);
                break;
            case 3:
                metadata.vabcEnabled = reader.Bool(inner);
                break;
            case 4:
                metadata.vabcCompression = reader.String(inner);
                break;
            case 5:
                metadata.cowVersion = reader.Uint32(inner);
                break;
            default:
                break;
            }
        }
        return metadata;
    }

    PartitionGroup ParseGroup(const WireReader& parent, const WireField& field) {
        WireReader reader = parent.Nested(field, parent.What() + "的分组");
        PartitionGroup group;
        for (WireField inner; reader.Next(inner);) {
            if (inner.number == 1) {
                group.name = reader.String(inner);
            } else if (inner.number == 2) {
                group.size = reader.Uint64(inner);
            } else if (inner.number == 3) {
                // groupMembers_ is never reset per group, so the limit covers every group in the
                // manifest together.
                if (++groupMembers_ > kMaxGroupMembers) {
                    reader.Malformed("分组成员超过 " + std::to_string(kMaxGroupMembers) + " 个");
                }
                group.partitionNames.push_back(reader.String(inner));
            }
        }
        return group;
    }

    PayloadManifest& manifest_;
    std::set<std::string> names_;
    std::size_t operations_ = 0;
    std::size_t groupMembers_ = 0;
};

} // namespace

std::string OperationTypeName(std::uint32_t type) {
    // Numbers past the table, for example 17, become "UNKNOWN_17".
    if (type < std::size(kOperationNames)) {
        return kOperationNames[type];
    }
    return "UNKNOWN_" + std::to_string(type);
}

// True for the move and diff types, which need the old partition's data. The REPLACE variants,
// ZERO, DISCARD and any unknown number return false.
bool OperationReadsSource(std::uint32_t type) {
    switch (static_cast<OperationType>(type)) {
    case OperationType::Move:
    case OperationType::Bsdiff:
    case OperationType::SourceCopy:
    case OperationType::SourceBsdiff:
    case OperationType::Puffdiff:
    case OperationType::BrotliBsdiff:
    case OperationType::Zucchini:
    case OperationType::Lz4diffBsdiff:
    case OperationType::Lz4diffPuffdiff:
        return true;
    default:
        return false;
    }
}

// A single source-reading operation is enough for the partition to need its old image.
bool PartitionUpdate::ReadsSource() const {
    return std::any_of(operations.begin(), operations.end(),
                       [](const OperationEntry& op) { return OperationReadsSource(op.type); });
}

PayloadManifest ParsePayloadManifest(std::vector<std::uint8_t> bytes) {
    // Checked here too, because the bytes passed in need not have come through ParsePayloadHeader.
    if (bytes.size() > kMaxManifestSize) {
        throw Failure("payload 清单有 " + std::to_string(bytes.size()) + " 字节，超过上限 " +
                      std::to_string(kMaxManifestSize) + " 字节");
    }
    PayloadManifest manifest;
    // The bytes are moved in before parsing because each operation entry records an offset into
    // manifest.bytes.
    manifest.bytes = std::move(bytes);
    ManifestParser(manifest).Parse();
    return manifest;
}

InstallOperation DecodeOperation(const PayloadManifest& manifest, std::size_t partition,
                                 std::size_t index) {
    // at() throws std::out_of_range for a bad partition or operation index. The slice was checked
    // during the first parse.
    const OperationEntry& entry = manifest.partitions.at(partition).operations.at(index);
    return ParseOperation(std::span(manifest.bytes).subspan(entry.encodedOffset, entry.encodedSize),
                          OperationWhat(partition, index));
}

} // namespace tandrel::kit
