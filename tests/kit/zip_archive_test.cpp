#include "core/failure.h"
#include "image_tools.h"
#include "io/file.h"
#include "kit_test_support.h"
#include "zip/zip_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <map>

namespace tandrel::kit {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Folder contents: relative path -> file bytes, or "<dir>" for a folder.
using Listing = std::map<std::string, std::string>;

Listing ListTree(const std::string& root) {
    Listing listing;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string path = fs::relative(entry.path(), root).generic_string();
        if (entry.is_symlink()) {
            listing[path] = "<link>";
        } else if (entry.is_directory()) {
            listing[path] = "<dir>";
        } else {
            const Bytes bytes = ReadBytes(entry.path().string());
            listing[path] = std::string(bytes.begin(), bytes.end());
        }
    }
    return listing;
}

std::string Text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::int64_t MTime(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return -1;
    }
    return info.st_mtime;
}

void Touch(const std::string& path, std::int64_t seconds) {
    RunQuietly("touch -h -d @" + std::to_string(seconds) + " '" + path + "'");
}

std::uint32_t Crc(const Bytes& bytes) {
    return static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

Bytes RawDeflate(const Bytes& plain) {
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&stream, plain.size()));
    stream.next_in = const_cast<Bytef*>(plain.data());
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// One entry of a hand-made archive.
struct Piece {
    std::string name{}; // the bytes stored
    Bytes data{};
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    bool zip64 = false;      // sizes and offset only in the ZIP64 extra field
    bool descriptor = false; // sizes and CRC after the data, zeros in the local header
    std::uint16_t madeBy = 20;
    std::uint32_t attributes = 0;
    Bytes extra{}; // more central extra fields
};

// A hand-made archive and where its records are, for tests that damage them.
struct ZipBytes {
    Bytes bytes;
    std::vector<std::size_t> local;
    std::vector<std::size_t> central;
    std::size_t end = 0;
};

Bytes ExtraField(std::uint16_t id, const Bytes& data) {
    Bytes field(4);
    PutLe16(&field[0], id);
    PutLe16(&field[2], static_cast<std::uint16_t>(data.size()));
    Append(field, data);
    return field;
}

// `base` is where the archive's first byte will lie in its file.
ZipBytes MakeZip(const std::vector<Piece>& pieces, bool zip64End = false, std::uint64_t base = 0) {
    ZipBytes zip;
    Bytes directory;
    std::vector<std::size_t> central;
    for (const Piece& piece : pieces) {
        const Bytes stored = piece.method == 8 ? RawDeflate(piece.data) : piece.data;
        const std::uint32_t crc = Crc(piece.data);
        const std::uint64_t offset = base + zip.bytes.size();
        zip.local.push_back(zip.bytes.size());
        Bytes local(30);
        PutLe32(&local[0], 0x04034B50);
        PutLe16(&local[4], 20);
        PutLe16(&local[6], static_cast<std::uint16_t>(piece.flags | (piece.descriptor ? 8 : 0)));
        PutLe16(&local[8], piece.method);
        PutLe32(&local[14], piece.descriptor ? 0 : crc);
        PutLe32(&local[18], piece.descriptor ? 0 : static_cast<std::uint32_t>(stored.size()));
        PutLe32(&local[22], piece.descriptor ? 0 : static_cast<std::uint32_t>(piece.data.size()));
        PutLe16(&local[26], static_cast<std::uint16_t>(piece.name.size()));
        Append(zip.bytes, local);
        Append(zip.bytes, Bytes(piece.name.begin(), piece.name.end()));
        Append(zip.bytes, stored);
        if (piece.descriptor) {
            Bytes descriptor(16);
            PutLe32(&descriptor[0], 0x08074B50);
            PutLe32(&descriptor[4], crc);
            PutLe32(&descriptor[8], static_cast<std::uint32_t>(stored.size()));
            PutLe32(&descriptor[12], static_cast<std::uint32_t>(piece.data.size()));
            Append(zip.bytes, descriptor);
        }

        Bytes extra;
        if (piece.zip64) {
            Bytes values(24);
            PutLe64(&values[0], piece.data.size());
            PutLe64(&values[8], stored.size());
            PutLe64(&values[16], offset);
            extra = ExtraField(0x0001, values);
        }
        Append(extra, piece.extra);
        Bytes record(46);
        PutLe32(&record[0], 0x02014B50);
        PutLe16(&record[4], piece.madeBy);
        PutLe16(&record[6], 20);
        PutLe16(&record[8], static_cast<std::uint16_t>(piece.flags | (piece.descriptor ? 8 : 0)));
        PutLe16(&record[10], piece.method);
        PutLe16(&record[12], 0x6000); // 12:00:00
        PutLe16(&record[14], 0x5021); // 2020-01-01
        PutLe32(&record[16], crc);
        PutLe32(&record[20], piece.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(stored.size()));
        PutLe32(&record[24],
                piece.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(piece.data.size()));
        PutLe16(&record[28], static_cast<std::uint16_t>(piece.name.size()));
        PutLe16(&record[30], static_cast<std::uint16_t>(extra.size()));
        PutLe32(&record[38], piece.attributes);
        PutLe32(&record[42], piece.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
        central.push_back(directory.size());
        Append(directory, record);
        Append(directory, Bytes(piece.name.begin(), piece.name.end()));
        Append(directory, extra);
    }
    const std::uint64_t directoryOffset = base + zip.bytes.size();
    for (const std::size_t at : central) {
        zip.central.push_back(zip.bytes.size() + at);
    }
    Append(zip.bytes, directory);
    const auto count = static_cast<std::uint16_t>(pieces.size());
    if (zip64End) {
        Bytes record(56);
        PutLe32(&record[0], 0x06064B50);
        PutLe64(&record[4], 44);
        PutLe16(&record[12], 45);
        PutLe16(&record[14], 45);
        PutLe64(&record[24], pieces.size());
        PutLe64(&record[32], pieces.size());
        PutLe64(&record[40], directory.size());
        PutLe64(&record[48], directoryOffset);
        Bytes locator(20);
        PutLe32(&locator[0], 0x07064B50);
        PutLe64(&locator[8], base + zip.bytes.size());
        PutLe32(&locator[16], 1);
        Append(zip.bytes, record);
        Append(zip.bytes, locator);
    }
    zip.end = zip.bytes.size();
    Bytes end(22);
    PutLe32(&end[0], 0x06054B50);
    PutLe16(&end[8], zip64End ? 0xFFFF : count);
    PutLe16(&end[10], zip64End ? 0xFFFF : count);
    PutLe32(&end[12], zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
    PutLe32(&end[16], zip64End ? 0xFFFFFFFF : static_cast<std::uint32_t>(directoryOffset));
    Append(zip.bytes, end);
    return zip;
}

// An archive made by Python's zipfile from "SOURCE|NAME|HOW" lines, HOW being
// stored, deflated or zip64 (deflated, with ZIP64 fields in its local header).
constexpr const char* kPythonZip = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as archive:
    for line in sys.argv[2:]:
        source, name, how = line.split('|')
        if how == 'zip64':
            info = zipfile.ZipInfo.from_file(source, name)
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(source, 'rb') as data, archive.open(info, 'w', force_zip64=True) as out:
                out.write(data.read())
        else:
            method = zipfile.ZIP_STORED if how == 'stored' else zipfile.ZIP_DEFLATED
            archive.write(source, name, method)
)";

void PythonZip(const TempFolder& temp, const std::string& out,
               const std::vector<std::string>& lines) {
    const std::string script = temp / "make_zip.py";
    WriteBytes(script, Bytes(kPythonZip, kPythonZip + std::string_view(kPythonZip).size()));
    std::string command = "python3 '" + script + "' '" + out + "'";
    for (const std::string& line : lines) {
        command += " '" + line + "'";
    }
    RunQuietly(command);
}

std::string Unpack(const TempFolder& temp, const std::string& zip, ScriptedConsole& console) {
    fs::create_directories(temp / "out");
    const std::string target = temp / "out/jdk";
    ExtractZip(zip, target, console);
    EXPECT_EQ(FolderNames(temp / "out"), std::vector<std::string>{"jdk"})
        << "nothing beside the folder";
    return target;
}

TEST(ZipArchive, UnpacksPythonsArchivesWithTheirFilesFoldersAndTimes) {
    TempFolder temp;
    const std::string source = temp / "src";
    fs::create_directories(source + "/a/b/c");
    fs::create_directories(source + "/folder");
    fs::create_directories(source + "/中文目录");
    // Over a piece (1 MiB) in and out: incompressible and very compressible data.
    const std::map<std::string, Bytes> files = {
        {"stored.bin", RandomBytes(300000, 1)},
        {"random.bin", RandomBytes(2500000, 2)},
        {"text.txt", Repeated(0x0A6F6C6C, 3000000)},
        {"empty", {}},
        {"empty_stored", {}},
        {"a/b/c/deep.bin", RandomBytes(7000, 3)},
        {"folder/inner.txt", Repeated(0x21212121, 100)},
        {"中文目录/文件.txt", Repeated(0x20A0BDE4, 40)},
        {"forced64.bin", Repeated(0x34367A5A, 5000)},
    };
    std::vector<std::string> lines;
    std::map<std::string, std::int64_t> times;
    std::int64_t time = 1600000001; // odd: DOS times keep even seconds
    for (const auto& [name, bytes] : files) {
        WriteBytes(source + "/" + name, bytes);
        Touch(source + "/" + name, time);
        times[name] = time;
        time += 86400 + 8;
        const std::string how = name.starts_with("stored") || name == "empty_stored" ? "stored"
                                : name == "forced64.bin"                             ? "zip64"
                                                                                     : "deflated";
        lines.push_back(source + "/" + name + "|" + name + "|" + how);
    }
    Touch(source + "/folder", 1500000003);
    times["folder"] = 1500000003;
    lines.push_back(source + "/folder|folder|stored");
    const std::string zip = temp / "in.zip";
    PythonZip(temp, zip, lines);

    ScriptedConsole console;
    const std::string target = Unpack(temp, zip, console);

    Listing expected;
    for (const auto& [name, bytes] : files) {
        expected[name] = Text(bytes);
    }
    for (const char* folder : {"a", "a/b", "a/b/c", "folder", "中文目录"}) {
        expected[folder] = "<dir>";
    }
    EXPECT_EQ(ListTree(target), expected);
    for (const auto& [name, seconds] : times) {
        EXPECT_EQ(MTime(target + "/" + name), seconds - 1) << name;
    }
    EXPECT_TRUE(console.warned.empty());
}

TEST(ZipArchive, TakesInfoZipTimestampsAndSkipsSymlinksWithAWarning) {
    if (std::system("which zip >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "Debian's zip is not installed";
    }
    TempFolder temp;
    const std::string source = temp / "src";
    fs::create_directories(source + "/bin");
    fs::create_directories(source + "/lib");
    WriteBytes(source + "/bin/java", RandomBytes(20000, 4));
    WriteBytes(source + "/lib/modules", Repeated(0x11223344, 200000));
    fs::create_symlink("lib/modules", source + "/modules");
    Touch(source + "/bin/java", 1600000001);
    Touch(source + "/lib/modules", 1600000333);
    Touch(source + "/lib", 1500000005);
    const std::string zip = temp / "in.zip";
    RunQuietly("cd '" + source + "' && zip -qry '" + zip + "' bin lib modules");

    ScriptedConsole console;
    const std::string target = Unpack(temp, zip, console);

    EXPECT_EQ(ListTree(target), (Listing{{"bin", "<dir>"},
                                         {"bin/java", Text(RandomBytes(20000, 4))},
                                         {"lib", "<dir>"},
                                         {"lib/modules", Text(Repeated(0x11223344, 200000))}}));
    // Odd seconds survive only through the extended timestamp field.
    EXPECT_EQ(MTime(target + "/bin/java"), 1600000001);
    EXPECT_EQ(MTime(target + "/lib/modules"), 1600000333);
    EXPECT_EQ(MTime(target + "/lib"), 1500000005);
    ASSERT_EQ(console.warned.size(), 1u);
    EXPECT_NE(console.warned[0].find("modules"), std::string::npos) << console.warned[0];
}

TEST(ZipArchive, ConvertsOldNamesAndReadsDataDescriptors) {
    const std::string unicodeName = "新.txt";
    Bytes unicodeExtra{1, 0, 0, 0, 0};
    PutLe32(&unicodeExtra[1], Crc(Bytes{'o', 'l', 'd', '.', 't', 'x', 't'}));
    Append(unicodeExtra, Bytes(unicodeName.begin(), unicodeName.end()));
    const std::vector<Piece> pieces = {
        {.name = "caf\x82\x80\xE9\xFE.txt", .data = Repeated(0x01020304, 64)},
        {.name = "win\\sub\\f.txt", .data = RandomBytes(3000, 5), .method = 8},
        {.name = "described.bin", .data = RandomBytes(200000, 6), .method = 8, .descriptor = true},
        {.name = "old.txt",
         .data = Repeated(0x33333333, 8),
         .extra = ExtraField(0x7075, unicodeExtra)},
        // The Unicode name belongs to another name: the stored one counts.
        {.name = "stale.txt",
         .data = Repeated(0x44444444, 8),
         .extra = ExtraField(0x7075, unicodeExtra)},
        {.name = "link",
         .data = Bytes{'o', 'l', 'd'},
         .madeBy = 3 << 8,
         .attributes = 0120777U << 16},
        {.name = "empty/", .data = {}},
    };
    TempFolder temp;
    WriteBytes(temp / "in.zip", MakeZip(pieces).bytes);
    ScriptedConsole console;
    const std::string target = Unpack(temp, temp / "in.zip", console);

    EXPECT_EQ(ListTree(target), (Listing{{"caféÇΘ■.txt", Text(Repeated(0x01020304, 64))},
                                         {"win", "<dir>"},
                                         {"win/sub", "<dir>"},
                                         {"win/sub/f.txt", Text(RandomBytes(3000, 5))},
                                         {"described.bin", Text(RandomBytes(200000, 6))},
                                         {"新.txt", Text(Repeated(0x33333333, 8))},
                                         {"stale.txt", Text(Repeated(0x44444444, 8))},
                                         {"empty", "<dir>"}}));
    ASSERT_EQ(console.warned.size(), 1u);
    EXPECT_NE(console.warned[0].find("link"), std::string::npos);
}

TEST(ZipArchive, ReadsZip64RecordsWithOffsetsPastFourGiB) {
    // The archive starts 5 GiB into a sparse file, so every offset needs 64 bits.
    constexpr std::uint64_t kBase = 5ULL << 30;
    const std::vector<Piece> pieces = {
        {.name = "lib/big.bin", .data = RandomBytes(1500000, 7), .method = 8, .zip64 = true},
        {.name = "release", .data = Repeated(0x4A444B31, 64), .zip64 = true},
    };
    TempFolder temp;
    {
        File file = File::CreateFresh(temp / "in.zip");
        file.MarkSparse();
        file.WriteAt(kBase, MakeZip(pieces, true, kBase).bytes);
        file.Close();
    }
    ScriptedConsole console;
    const std::string target = Unpack(temp, temp / "in.zip", console);
    EXPECT_EQ(ListTree(target), (Listing{{"lib", "<dir>"},
                                         {"lib/big.bin", Text(RandomBytes(1500000, 7))},
                                         {"release", Text(Repeated(0x4A444B31, 64))}}));
}

TEST(ZipArchive, RefusesAnExistingFolderAndLeavesIt) {
    TempFolder temp;
    WriteBytes(temp / "in.zip", MakeZip({{.name = "x", .data = {1}}}).bytes);
    fs::create_directories(temp / "jdk");
    WriteBytes(temp / "jdk/keep", {7});
    ScriptedConsole console;
    EXPECT_THROW(ExtractZip(temp / "in.zip", temp / "jdk", console), Failure);
    EXPECT_EQ(ReadBytes(temp / "jdk/keep"), Bytes{7});
    EXPECT_EQ(FolderNames(temp.Path()), (std::vector<std::string>{"in.zip", "jdk"}));
}

// Offsets of the fields the damage table changes.
constexpr std::size_t kCentralFlags = 8;
constexpr std::size_t kCentralMethod = 10;
constexpr std::size_t kCentralCrc = 16;
constexpr std::size_t kCentralCompressed = 20;
constexpr std::size_t kCentralSize = 24;
constexpr std::size_t kCentralOffset = 42;
constexpr std::size_t kEndDisk = 4;
constexpr std::size_t kEndCountHere = 8;
constexpr std::size_t kEndCount = 10;
constexpr std::size_t kEndOffset = 16;

void SetCount(ZipBytes& zip, std::uint16_t count) {
    PutLe16(&zip.bytes[zip.end + kEndCountHere], count);
    PutLe16(&zip.bytes[zip.end + kEndCount], count);
}

void Add32(Bytes& bytes, std::size_t at, std::int64_t amount) {
    PutLe32(&bytes[at], static_cast<std::uint32_t>(Le32(&bytes[at]) + amount));
}

struct Damage {
    const char* label;
    std::vector<Piece> pieces;
    std::function<void(ZipBytes&)> change;
    const char* message; // part of the Failure's text
    bool zip64End = false;
};

std::vector<Piece> GoodPieces() {
    return {
        {.name = "docs/readme-of-this-archive.txt",
         .data = Repeated(0x74786574, 5000),
         .method = 8},
        {.name = "docs/more-text-of-this-archive.md", .data = RandomBytes(3000, 8), .method = 8},
        {.name = "data/stored-bytes-of-this-one.bin", .data = RandomBytes(2000, 9)},
    };
}

std::vector<Piece> Named(std::vector<std::string> names) {
    std::vector<Piece> pieces;
    for (std::string& name : names) {
        pieces.push_back({.name = std::move(name), .data = {1, 2, 3}});
    }
    return pieces;
}

TEST(ZipArchive, RefusesDamagedAndHostileArchivesAndLeavesNothing) {
    const auto none = [](ZipBytes&) {};
    const auto cut = [](std::function<std::size_t(const ZipBytes&)> at) {
        return [at](ZipBytes& zip) { zip.bytes.resize(at(zip)); };
    };
    const std::vector<Damage> table = {
        {"cut to 10 bytes", GoodPieces(), cut([](const ZipBytes&) { return 10; }), "太短"},
        {"cut inside data", GoodPieces(), cut([](const ZipBytes& z) { return z.local[1] + 40; }),
         "找不到目录结尾记录"},
        {"cut inside the directory", GoodPieces(),
         cut([](const ZipBytes& z) { return z.central[1] + 10; }), "找不到目录结尾记录"},
        {"cut inside the end record", GoodPieces(),
         cut([](const ZipBytes& z) { return z.end + 12; }), "找不到目录结尾记录"},
        {"bad CRC", GoodPieces(), [](ZipBytes& z) { z.bytes[z.central[2] + kCentralCrc] ^= 1; },
         "CRC-32"},
        {"size too large", GoodPieces(),
         [](ZipBytes& z) { Add32(z.bytes, z.central[0] + kCentralSize, 1); }, "比记录的大小少"},
        {"size too small", GoodPieces(),
         [](ZipBytes& z) { Add32(z.bytes, z.central[0] + kCentralSize, -1); }, "比记录的大小多"},
        {"stored sizes differ", GoodPieces(),
         [](ZipBytes& z) { Add32(z.bytes, z.central[2] + kCentralCompressed, -1); },
         "两个大小不同"},
        {"deflate stream cut short", GoodPieces(),
         [](ZipBytes& z) { Add32(z.bytes, z.central[1] + kCentralCompressed, -40); }, "不完整"},
        {"deflate stream damaged", GoodPieces(),
         [](ZipBytes& z) { z.bytes[z.local[1] + 30 + 33] = 0xFF; }, "压缩数据已损坏"},
        {"parent folder", Named({"ok", "../evil"}), none, "\"..\""},
        {"parent folder with backslashes", Named({"a\\..\\..\\b"}), none, "\"..\""},
        {"absolute name", Named({"/abs"}), none, "绝对路径"},
        {"drive letter", Named({"C:x"}), none, "盘符"},
        {"empty component", Named({"a//b"}), none, "空的路径部分"},
        {"device name", Named({"dir/con.txt"}), none, "Windows 无法保存"},
        {"colon", Named({"ab:c"}), none, "Windows 无法保存"},
        {"trailing dot", Named({"name."}), none, "Windows 无法保存"},
        {"same name twice", Named({"x", "x"}), none, "重复出现"},
        {"file and folder of one name", Named({"x", "x/y"}), none, "重复出现"},
        {"names differing in case", Named({"Dir/a.txt", "dir/b.txt"}), none, "字母大小写"},
        {"bad UTF-8 name", {{.name = "\xFF.txt", .data = {1}, .flags = 0x800}}, none, "UTF-8"},
        {"encrypted", GoodPieces(), [](ZipBytes& z) { z.bytes[z.central[1] + kCentralFlags] |= 1; },
         "已加密"},
        {"unknown method", GoodPieces(),
         [](ZipBytes& z) { PutLe16(&z.bytes[z.central[1] + kCentralMethod], 12); },
         "不支持的压缩方法 12"},
        {"directory past the end", GoodPieces(),
         [](ZipBytes& z) { PutLe32(&z.bytes[z.end + kEndOffset], 0x7FFFFFFF); }, "超出文件"},
        {"one entry more than the directory", GoodPieces(), [](ZipBytes& z) { SetCount(z, 4); },
         "条目数短"},
        {"absurd entry count", GoodPieces(), [](ZipBytes& z) { SetCount(z, 0xFFFF); },
         "条目数（65535）"},
        {"two entries, one header", GoodPieces(),
         [](ZipBytes& z) {
             PutLe32(&z.bytes[z.central[1] + kCentralOffset],
                     Le32(&z.bytes[z.central[0] + kCentralOffset]));
         },
         "重叠"},
        {"data over the next header", GoodPieces(),
         [](ZipBytes& z) { Add32(z.bytes, z.central[0] + kCentralCompressed, 100); }, "重叠"},
        {"header inside data", GoodPieces(),
         [](ZipBytes& z) { Add32(z.bytes, z.central[2] + kCentralOffset, 50); },
         "本地文件头已损坏"},
        {"local header damaged", GoodPieces(), [](ZipBytes& z) { z.bytes[z.local[0]] = 'X'; },
         "本地文件头已损坏"},
        {"split archive", GoodPieces(), [](ZipBytes& z) { PutLe16(&z.bytes[z.end + kEndDisk], 1); },
         "分卷"},
        {"ZIP64 end record past the end", GoodPieces(),
         [](ZipBytes& z) { PutLe64(&z.bytes[z.end - 20 + 8], 1ULL << 40); }, "ZIP64", true},
        {"ZIP64 directory past the end", GoodPieces(),
         [](ZipBytes& z) { PutLe64(&z.bytes[z.end - 20 - 56 + 48], 1ULL << 40); }, "超出文件",
         true},
    };
    for (const Damage& row : table) {
        SCOPED_TRACE(row.label);
        ZipBytes zip = MakeZip(row.pieces, row.zip64End);
        row.change(zip);
        TempFolder temp;
        WriteBytes(temp / "in.zip", zip.bytes);
        fs::create_directories(temp / "out");
        ScriptedConsole console;
        try {
            ExtractZip(temp / "in.zip", temp / "out/jdk", console);
            ADD_FAILURE() << "unpacked";
        } catch (const Failure& failure) {
            const std::string message = failure.what();
            EXPECT_NE(message.find(row.message), std::string::npos) << message;
            EXPECT_NE(message.find("in.zip"), std::string::npos) << message;
        }
        EXPECT_TRUE(FolderNames(temp / "out").empty());
    }
}

// The same archives unpack when left whole, so each row above fails for its damage alone.
TEST(ZipArchive, TheUndamagedArchivesOfTheTableUnpack) {
    for (const bool zip64End : {false, true}) {
        TempFolder temp;
        WriteBytes(temp / "in.zip", MakeZip(GoodPieces(), zip64End).bytes);
        ScriptedConsole console;
        const std::string target = Unpack(temp, temp / "in.zip", console);
        Listing expected{{"docs", "<dir>"}, {"data", "<dir>"}};
        for (const Piece& piece : GoodPieces()) {
            expected[piece.name] = Text(piece.data);
        }
        EXPECT_EQ(ListTree(target), expected);
    }
}

} // namespace
} // namespace tandrel::kit
