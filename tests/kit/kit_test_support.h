// Shared pieces of the tool kit's tests: a temporary folder, whole-file
// helpers, a console with scripted answers and a hand-made sparse file.
#pragma once

#include "compress/brotli.h"
#include "console/console.h"
#include "core/failure.h"
#include "core/little_endian.h"
#include "image/image_source.h"
#include "io/stream.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace tandrel::kit::test {

using Bytes = std::vector<std::uint8_t>;

// The message of the Failure `action` throws, or "(no failure)".
inline std::string FailureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Failure& failure) {
        return failure.what();
    }
    return "(no failure)";
}

class TempFolder {
  public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tandrel-kit-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder: " + pattern);
        }
        path_ = pattern;
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Whole-file writes and reads that fail loudly: a fixture lost to a full disk
// must not pass for an empty file.
inline void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

inline Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    Bytes bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
    if (in.bad()) {
        throw std::runtime_error("cannot read " + path);
    }
    return bytes;
}

inline Bytes RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; i += 4) {
        const std::uint32_t word = generator();
        for (std::size_t j = 0; j < 4 && i + j < size; ++j) {
            bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
        }
    }
    return bytes;
}

inline Bytes Repeated(std::uint32_t word, std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        PutLe32(&bytes[i], word);
    }
    return bytes;
}

inline void Append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Files left in a folder, names only, sorted.
inline std::vector<std::string> FolderNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A stream over bytes in memory, handing out at most `step` bytes a read.
class MemoryReader : public ByteReader {
  public:
    explicit MemoryReader(Bytes bytes, std::size_t step = ~std::size_t{0})
        : bytes_(std::move(bytes)), step_(step) {}
    std::size_t Read(std::span<std::uint8_t> buffer) override {
        const std::size_t count = std::min({buffer.size(), bytes_.size() - position_, step_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), count, buffer.begin());
        position_ += count;
        return count;
    }

  private:
    Bytes bytes_;
    std::size_t position_ = 0;
    std::size_t step_;
};

class MemoryWriter : public ByteWriter {
  public:
    void Write(std::span<const std::uint8_t> bytes) override {
        written.insert(written.end(), bytes.begin(), bytes.end());
    }
    Bytes written;
};

// `plain` compressed with the tool kit's brotli writer.
inline Bytes Compressed(const Bytes& plain) {
    MemoryWriter out;
    BrotliEncodingWriter encoder(out);
    encoder.Write(plain);
    encoder.Finish();
    return out.written;
}

// Answers prompts from a script and keeps every line said.
class ScriptedConsole : public Console {
  public:
    explicit ScriptedConsole(std::deque<std::string> answers = {}) : answers_(std::move(answers)) {}
    void Say(std::string_view line) override { said.emplace_back(line); }
    void Warn(std::string_view line) override { warned.emplace_back(line); }
    void ShowProgress(std::string_view) override {}
    void ClearProgress() override {}
    std::optional<std::string> Ask(std::string_view prompt) override {
        asked.emplace_back(prompt);
        if (answers_.empty()) {
            return std::nullopt;
        }
        std::string answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    bool Interrupted() override { return interrupted; }

    std::vector<std::string> said;
    std::vector<std::string> warned;
    std::vector<std::string> asked;
    bool interrupted = false;

  private:
    std::deque<std::string> answers_;
};

// Records what an image source passes on.
struct Region {
    char kind; // 'D' data, 'F' fill, 'Z' zeros, 'U' unknown
    std::uint64_t offset;
    std::uint64_t length;
    std::uint32_t word = 0;
    bool operator==(const Region&) const = default;
};

class RecordingVisitor : public ImageVisitor {
  public:
    void Data(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        if (!regions.empty() && regions.back().kind == 'D' &&
            regions.back().offset + regions.back().length == offset) {
            regions.back().length += bytes.size();
        } else {
            regions.push_back({'D', offset, bytes.size()});
        }
        data.insert(data.end(), bytes.begin(), bytes.end());
    }
    void Fill(std::uint64_t offset, std::uint64_t length, std::uint32_t word) override {
        regions.push_back({'F', offset, length, word});
    }
    void Hole(std::uint64_t offset, std::uint64_t length, HoleKind kind) override {
        regions.push_back({kind == HoleKind::Zeros ? 'Z' : 'U', offset, length});
    }
    std::vector<Region> regions;
    Bytes data;
};

// A sparse file made by hand, with header sizes of our choosing.
class SparseFileBuilder {
  public:
    explicit SparseFileBuilder(std::uint32_t blockSize = 4096, std::uint16_t fileHeaderSize = 28,
                               std::uint16_t chunkHeaderSize = 12)
        : blockSize_(blockSize), fileHeaderSize_(fileHeaderSize),
          chunkHeaderSize_(chunkHeaderSize) {}

    SparseFileBuilder& Raw(const Bytes& data) {
        Chunk(0xCAC1, static_cast<std::uint32_t>(data.size() / blockSize_), data);
        return *this;
    }
    SparseFileBuilder& Fill(std::uint32_t blocks, std::uint32_t word) {
        Bytes value(4);
        PutLe32(value.data(), word);
        Chunk(0xCAC2, blocks, value);
        return *this;
    }
    SparseFileBuilder& DontCare(std::uint32_t blocks) {
        Chunk(0xCAC3, blocks, {});
        return *this;
    }
    SparseFileBuilder& Crc(std::uint32_t crc) {
        Bytes value(4);
        PutLe32(value.data(), crc);
        Chunk(0xCAC4, 0, value);
        return *this;
    }
    // The file; `totalBlocks` overrides the sum of the chunks' blocks.
    Bytes Build(std::optional<std::uint32_t> totalBlocks = std::nullopt) const {
        Bytes file(fileHeaderSize_);
        PutLe32(&file[0], 0xED26FF3A);
        PutLe16(&file[4], 1);
        PutLe16(&file[6], 0);
        PutLe16(&file[8], fileHeaderSize_);
        PutLe16(&file[10], chunkHeaderSize_);
        PutLe32(&file[12], blockSize_);
        PutLe32(&file[16], totalBlocks.value_or(blocks_));
        PutLe32(&file[20], chunks_);
        Append(file, body_);
        return file;
    }

  private:
    void Chunk(std::uint16_t type, std::uint32_t blocks, const Bytes& payload) {
        Bytes header(chunkHeaderSize_);
        PutLe16(&header[0], type);
        PutLe32(&header[4], blocks);
        PutLe32(&header[8], static_cast<std::uint32_t>(chunkHeaderSize_ + payload.size()));
        Append(body_, header);
        Append(body_, payload);
        blocks_ += blocks;
        ++chunks_;
    }

    std::uint32_t blockSize_;
    std::uint16_t fileHeaderSize_;
    std::uint16_t chunkHeaderSize_;
    std::uint32_t blocks_ = 0;
    std::uint32_t chunks_ = 0;
    Bytes body_;
};

} // namespace tandrel::kit::test
