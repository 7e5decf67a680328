/*
 * Runs whole-file conversions between brotli, sparse, raw and transfer-list images, all in one
 * order. Each opens and inspects its input and checks the bytes it will write against free space.
 * It then keeps a SpaceWatch for the rest of the call and writes into a StagedOutput under a
 * Progress that counts input bytes. Finally it finishes any encoder or writer and commits. Image
 * conversions run through ImageSource::Scan, which feeds a raw, sparse or transfer-list writer and
 * advances the progress. Brotli is layered as a reader or writer around the file.
 */
#include "convert/conversions.h"

#include "compress/brotli.h"
#include "console/progress.h"
#include "core/failure.h"
#include "image/raw_image.h"
#include "io/path.h"
#include "io/staged_output.h"
#include "io/volume.h"
#include "records/partition_records.h"
#include "records/safe_names.h"
#include "sdat/sdat_reader.h"
#include "sdat/sdat_writer.h"
#include "sparse/sparse_writer.h"

#include <algorithm>
#include <memory>

namespace tandrel::kit {
namespace {

// Only the base name is used, so a long directory does not crowd the progress line.
std::string Label(std::string_view verb, const std::string& path) {
    return std::string(verb) + " " + std::string(BaseName(path));
}

// The size is read before Commit renames the staged file. The returned Output pairs it with the
// final path.
Output Commit(StagedOutput& staged) {
    const std::uint64_t size = staged.Output().Size();
    staged.Commit();
    return {staged.FinalPath(), size};
}

// For example, size 10000 with block size 4096 leaves 1808 bytes over, so the note is printed.
void NoteShortLastBlock(Console& console, std::uint64_t size, std::uint32_t blockSize) {
    if (size % blockSize != 0) {
        console.Say("注意：镜像大小 " + std::to_string(size) + " 不是 " +
                    std::to_string(blockSize) + " 的整数倍，最后一块以零补齐。");
    }
}

} // namespace

Output DecompressBrotliFile(const std::string& input, const std::string& output, Console& console) {
    File in = File::OpenRead(input);
    // The total is the compressed input size, counted as the decoder pulls from the file, so the
    // percent follows input consumed rather than output made.
    Progress progress(console, Label("解压", input), in.Size());
    ProgressReader counted(in, progress);
    BrotliDecodingReader decoder(counted);
    const SpaceWatch watch(output);
    StagedOutput staged(output);
    CopyStream(decoder, staged.Output());
    return Commit(staged);
}

Output CompressBrotliFile(const std::string& input, const std::string& output, Console& console) {
    File in = File::OpenRead(input);
    Progress progress(console, Label("压缩", input), in.Size());
    ProgressReader counted(in, progress);
    const SpaceWatch watch(output);
    StagedOutput staged(output);
    BrotliEncodingWriter encoder(staged.Output());
    CopyStream(counted, encoder);
    // The encoder must finish before Commit, or the last bytes of the brotli stream never reach
    // the staged file.
    encoder.Finish();
    return Commit(staged);
}

Output SparseToRaw(const std::vector<std::string>& inputs, const std::string& output,
                   Console& console) {
    std::vector<std::unique_ptr<ImageSource>> sources;
    std::uint64_t stored = 0;
    std::uint64_t size = 0;
    std::uint64_t written = 0;
    // Every part is opened before anything is written, so a block-size mismatch fails with no
    // output. Stored sizes add up to the progress total. Data and fills add up to the bytes to be
    // written. The image size is the largest part's, not a sum: two parts each describing a 4 GiB
    // image give 4 GiB.
    for (const std::string& input : inputs) {
        sources.push_back(OpenSparseImage(input));
        if (sources.back()->BlockSize() != sources.front()->BlockSize()) {
            throw Failure("这些 sparse 文件的块大小不同，不是同一个镜像的分段：" + input);
        }
        stored += sources.back()->StoredSize();
        size = std::max(size, sources.back()->Size());
        const ImageFootprint footprint = sources.back()->Footprint();
        written += footprint.data + footprint.fills;
    }
    RequireSpace(output, written, size);
    const SpaceWatch watch(output);
    Progress progress(console, Label("转换", inputs.front()), stored);
    StagedOutput staged(output);
    RawImageWriter writer(staged.Output());
    // Parts are scanned into the one writer in the order given.
    for (const auto& source : sources) {
        source->Scan(writer, progress);
    }
    // Finish receives the image size gathered from all parts.
    writer.Finish(size);
    return Commit(staged);
}

Output ImageToSparse(const std::string& input, const std::string& output, Console& console) {
    const std::unique_ptr<ImageSource> source = OpenImage(input);
    NoteShortLastBlock(console, source->Size(), source->BlockSize());
    // Only the data part of the footprint is passed to the space check here, where SparseToRaw
    // adds fills too.
    RequireSpace(output, source->Footprint().data);
    const SpaceWatch watch(output);
    Progress progress(console, Label("转换", input), source->StoredSize());
    StagedOutput staged(output);
    SparseWriter writer(staged.Output(), source->Size(), source->BlockSize());
    source->Scan(writer, progress);
    // The sparse writer is finished before Commit, so the staged file is complete when renamed.
    writer.Finish();
    return Commit(staged);
}

Output SdatToImage(const std::string& list, const std::string& dat, const std::string& output,
                   Console& console) {
    const TransferList transfers = ReadTransferListFile(list);
    File datFile = File::OpenRead(dat);
    // The decoder exists only for a name ending in .br, with case ignored. data points at it or at
    // the file, and it must outlive WriteImageFromList.
    std::unique_ptr<BrotliDecodingReader> decoder;
    ByteReader* data = &datFile;
    if (EndsWithIgnoringCase(dat, ".br")) {
        decoder = std::make_unique<BrotliDecodingReader>(datFile);
        data = decoder.get();
    }
    // Only new blocks carry data from the dat file. They set the bytes to write and the progress
    // total; the last block number bounds the image size.
    const std::uint64_t newBytes = transfers.NewBlocks() * kTransferBlockSize;
    RequireSpace(output, newBytes, transfers.EndBlock() * kTransferBlockSize);
    const SpaceWatch watch(output);
    Progress progress(console, Label("转换", dat), newBytes);
    StagedOutput staged(output);
    const SdatImage image = WriteImageFromList(transfers, *data, staged.Output(), progress);
    RequireSizeFits(output, image.size); // the file system's own size, known now
    // Extra dat bytes only draw a warning; the image is still committed.
    if (image.unusedDatBytes > 0) {
        console.Warn("注意：" + std::string(BaseName(dat)) + " 比传输列表需要的多出 " +
                     std::to_string(image.unusedDatBytes) + " 字节，多出的部分未使用。");
    }
    if (image.fileSystem) {
        console.Say("镜像大小取自 " + image.fileSystem->type + " 文件系统的超级块：" +
                    FormatSize(image.size));
    } else {
        console.Say("未识别文件系统，镜像大小取自传输列表的最大块号：" + FormatSize(image.size));
    }
    return Commit(staged);
}

std::vector<Output> ImageToSdat(const std::string& image, const std::string& folder,
                                const SdatOptions& options, Console& console) {
    const std::unique_ptr<ImageSource> source = OpenImage(image);
    // The image's blocks must split evenly into transfer blocks.
    if (source->BlockSize() % kTransferBlockSize != 0) {
        throw Failure("sparse 镜像的块大小是 " + std::to_string(source->BlockSize()) +
                      "，转换为 new.dat 需要 4096 的整数倍");
    }
    constexpr std::uint64_t kMostBytes = kMaxTransferBlocks * kTransferBlockSize;
    if (source->Size() > kMostBytes) {
        throw Failure("镜像太大（" + FormatSize(source->Size()) + "），传输列表最多容纳 " +
                      std::to_string(kMaxTransferBlocks) + " 块（" + FormatSize(kMostBytes) + "）");
    }
    NoteShortLastBlock(console, source->Size(), kTransferBlockSize);
    // An empty --name falls back to the image's stem. Either way the name must pass the host's
    // naming policy, and the error shows it escaped.
    const std::string name = options.name.empty() ? ImageStemOf(image) : options.name;
    if (!IsUsableDerivedName(name, HostNamePolicy())) {
        throw Failure("分区名“" + EscapeRecordField(name) +
                      "”不可用（为空、以 . 开头或含有本系统不允许的字符），请用 --name 指定");
    }
    const std::string base = JoinPath(folder, name);
    const std::string datPath = base + (options.brotli ? ".new.dat.br" : ".new.dat");
    // Fills are written out in full, unless brotli makes them next to nothing.
    const ImageFootprint footprint = source->Footprint();
    RequireSpace(datPath, footprint.data + (options.brotli ? 0 : footprint.fills));
    const SpaceWatch watch(datPath);
    // The folder is created only after the size, name and space checks have passed.
    CreateDirectories(folder);
    StagedOutput dat(datPath);
    StagedOutput list(base + ".transfer.list");
    // Nothing is written to the patch file, so it commits empty.
    StagedOutput patch(base + ".patch.dat");
    Progress progress(console, Label("转换", image), source->StoredSize());
    std::unique_ptr<BrotliEncodingWriter> encoder;
    ByteWriter* data = &dat.Output();
    if (options.brotli) {
        encoder = std::make_unique<BrotliEncodingWriter>(dat.Output());
        data = encoder.get();
    }
    // The builder streams block data into data, which is the encoder or the dat file, and keeps
    // the list text for afterwards.
    TransferListBuilder builder(*data);
    source->Scan(builder, progress);
    // The brotli stream is finished before the list is written and anything is committed.
    if (encoder) {
        encoder->Finish();
    }
    const std::string text = builder.ListText();
    list.Output().Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Elements of a braced list are evaluated left to right, so the dat file is committed first,
    // then the list, then the patch.
    return {Commit(dat), Commit(list), Commit(patch)};
}

} // namespace tandrel::kit
