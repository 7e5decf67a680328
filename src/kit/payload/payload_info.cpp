/*
 * Turns an opened payload into ordered key/value lines: the header fields, the manifest fields,
 * the dynamic partition metadata when present, then one block per partition. Text fields go
 * through EscapeRecordField, the escaping the records use, and numbers are printed in decimal. A
 * vector of pairs, rather than a map, lets keys such as partition, group and operation repeat in
 * their order.
 */
#include "payload/payload_info.h"

#include "core/digest.h"
#include "records/partition_records.h"

#include <map>

namespace tandrel::kit {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

std::string YesNo(bool value) {
    return value ? "yes" : "no";
}

// A text field as the records write it; nothing when empty.
std::string Field(const std::string& text) {
    // Empty text skips the escaper and stays an empty value.
    return text.empty() ? std::string() : EscapeRecordField(text);
}

// Joins the escaped names with commas, with none before the first. For example, {"a","b"} gives
// "a,b", and an empty list gives "".
std::string Joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ",") + EscapeRecordField(name);
    }
    return text;
}

void AddDynamicPartitionLines(Lines& lines, const DynamicPartitionMetadata& metadata) {
    lines.emplace_back("snapshot_enabled", YesNo(metadata.snapshotEnabled));
    lines.emplace_back("vabc_enabled", YesNo(metadata.vabcEnabled));
    lines.emplace_back("vabc_compression", Field(metadata.vabcCompression));
    // cow_version is written only when the manifest set it.
    if (metadata.cowVersion) {
        lines.emplace_back("cow_version", std::to_string(*metadata.cowVersion));
    }
    for (const PartitionGroup& group : metadata.groups) {
        // Writes the group name, size and member list separated by spaces, for example "main
        // 4294967296 system,vendor".
        lines.emplace_back("group", EscapeRecordField(group.name) + " " +
                                        std::to_string(group.size) + " " +
                                        Joined(group.partitionNames));
    }
}

// The prefix is "" for the new image and "old_" for the source, giving keys size/sha256 or
// old_size/old_sha256. Absent info, or an absent size or hash, writes no line.
void AddInfoLines(Lines& lines, const std::string& prefix,
                  const std::optional<PartitionInfo>& info) {
    if (!info) {
        return;
    }
    if (info->size) {
        lines.emplace_back(prefix + "size", std::to_string(*info->size));
    }
    if (!info->hash.empty()) {
        lines.emplace_back(prefix + "sha256", HexOf(info->hash));
    }
}

std::string ExtentText(const PayloadExtent& extent) {
    return std::to_string(extent.startBlock) + " " + std::to_string(extent.blockCount);
}

void AddPartitionLines(Lines& lines, const PartitionUpdate& partition) {
    lines.emplace_back("partition", EscapeRecordField(partition.name));
    AddInfoLines(lines, "", partition.newInfo);
    AddInfoLines(lines, "old_", partition.oldInfo);
    lines.emplace_back("operations", std::to_string(partition.operations.size()));
    // The map keeps the counts sorted by type number. Operation lines therefore come out in
    // numeric order, for example REPLACE before SOURCE_COPY, whatever order the manifest uses.
    std::map<std::uint32_t, std::size_t> counts;
    for (const OperationEntry& op : partition.operations) {
        ++counts[op.type];
    }
    for (const auto& [type, count] : counts) {
        lines.emplace_back("operation", OperationTypeName(type) + " " + std::to_string(count));
    }
    lines.emplace_back("needs_source", YesNo(partition.ReadsSource()));
    lines.emplace_back("hash_tree", YesNo(partition.HasHashTree()));
    // The extent is dereferenced only after HasHashTree confirms it is set; the FEC lines below
    // follow the same rule.
    if (partition.HasHashTree()) {
        lines.emplace_back("hash_tree_algorithm", Field(partition.hashTreeAlgorithm));
        lines.emplace_back("hash_tree_extent", ExtentText(*partition.hashTreeExtent));
    }
    lines.emplace_back("fec", YesNo(partition.HasFec()));
    if (partition.HasFec()) {
        lines.emplace_back("fec_roots", std::to_string(partition.fecRoots));
        lines.emplace_back("fec_extent", ExtentText(*partition.fecExtent));
    }
}

} // namespace

Lines PayloadInfoLines(const PayloadFile& payload) {
    const PayloadManifest& manifest = payload.manifest;
    Lines lines = {
        {"payload_version", std::to_string(payload.header.version)},
        {"manifest_size", std::to_string(payload.header.manifestSize)},
        {"metadata_signature_size", std::to_string(payload.header.signatureSize)},
        {"block_size", std::to_string(manifest.blockSize)},
        {"minor_version", std::to_string(manifest.minorVersion)},
        {"update", manifest.IsFull() ? "full" : "incremental"},
        {"partial_update", YesNo(manifest.partialUpdate)},
        {"security_patch_level", Field(manifest.securityPatchLevel)},
    };
    if (manifest.maxTimestamp) {
        lines.emplace_back("max_timestamp", std::to_string(*manifest.maxTimestamp));
    }
    // The yes/no line is always written, and the metadata lines follow only when the metadata is
    // present.
    lines.emplace_back("dynamic_partitions", YesNo(manifest.dynamicPartitions.has_value()));
    if (manifest.dynamicPartitions) {
        AddDynamicPartitionLines(lines, *manifest.dynamicPartitions);
    }
    // The partition count comes before the per-partition blocks.
    lines.emplace_back("partitions", std::to_string(manifest.partitions.size()));
    for (const PartitionUpdate& partition : manifest.partitions) {
        AddPartitionLines(lines, partition);
    }
    return lines;
}

} // namespace tandrel::kit
