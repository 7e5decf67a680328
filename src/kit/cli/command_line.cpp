/*
 * Runs the kit's command line: it takes out the pause and help words that every command shares,
 * finds the named command in a static table, and parses the remaining words against that command's
 * options and positional limits. The command's run function then calls into the format libraries
 * and reports each output on the console. Commands with actions (ext4, erofs, super, payload,
 * boot, avb) check the action word, the word count and the allowed options in RunSubAction.
 * Dispatch maps the outcome to an exit code: a UsageError gives kExitUsage, any other Failure or
 * running out of memory gives kExitFailed. Only after that does RunCommandLine decide whether to
 * wait for a key.
 */
#include "cli/command_line.h"

#include "avb/avb_image.h"
#include "avb/avb_info.h"
#include "avb/avb_key.h"
#include "bootimg/boot_folder.h"
#include "convert/conversions.h"
#include "core/failure.h"
#include "erofs/erofs_build.h"
#include "erofs/erofs_extract.h"
#include "erofs/erofs_image.h"
#include "erofs/erofs_info.h"
#include "ext4/ext4_build.h"
#include "ext4/ext4_extract.h"
#include "ext4/ext4_info.h"
#include "image/block_device.h"
#include "image/image_source.h"
#include "io/file.h"
#include "io/path.h"
#include "io/staged_output.h"
#include "jobs/job.h"
#include "payload/payload_extract.h"
#include "payload/payload_file.h"
#include "payload/payload_info.h"
#include "records/tree_extract.h"
#include "selinux/file_contexts_bin.h"
#include "super/super_build.h"
#include "super/super_image.h"
#include "super/super_layout.h"
#include "super/super_unpack.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <span>

namespace tandrel::kit {
namespace {

// Options a command takes: flags, and options followed by a value.
struct OptionSpec {
    // The exact word as typed, leading dashes included, because ParseArguments compares whole
    // words against it.
    std::string_view name;
    // When true, the next word is taken as the value even if it begins with "--"; when false, the
    // option is stored with an empty value.
    bool takesValue = false;
};

// The parsed words of one command: positional words in their order, and options keyed by their
// full "--name".
struct Arguments {
    std::vector<std::string> positional;
    // A repeated option keeps only its last value, since each one overwrites the map entry.
    std::map<std::string, std::string> options;
    // Flags are stored with an empty value, so presence has to be tested here; Value cannot tell
    // an absent option from a flag.
    bool Has(const std::string& name) const { return options.count(name) != 0; }
    // Returns an empty string for an absent option, which callers such as the --compress and
    // --file-contexts reads pass on as "not given".
    std::string Value(const std::string& name) const {
        const auto it = options.find(name);
        return it == options.end() ? std::string() : it->second;
    }
};

// Being derived from Failure, it can be thrown from any depth of a command's run; Dispatch catches
// it first to give the usage exit code instead of the failure one.
class UsageError : public Failure {
  public:
    using Failure::Failure;
};

// One entry of the command table: its name as typed, the usage line for help, the help text, and
// the positional count range.
struct CommandSpec {
    std::string_view name;
    std::string_view usage;
    std::string_view help; // Chinese, then English
    // Counts the words after the command name, so for ext4 an action word such as "info" is
    // counted here as well.
    std::size_t minPositional;
    std::size_t maxPositional;
    // Every option any of the command's actions accepts; RunSubAction narrows this per action.
    std::vector<OptionSpec> options;
    // Receives the parsed arguments and returns the exit code; failures are signalled by throwing,
    // not by the return value.
    int (*run)(const Arguments& args, SystemConsole& console);
};

// Prints one line per output, with its path and byte size.
void SayOutputs(Console& console, const std::vector<Output>& outputs) {
    for (const Output& output : outputs) {
        console.Say("已生成 " + output.path + "（" + std::to_string(output.size) + " 字节）");
    }
}

// The positional range 3..3 guarantees that the three words LIST, DAT and OUT.img are all present.
int RunSdat2Img(const Arguments& args, SystemConsole& console) {
    SayOutputs(console,
               {SdatToImage(args.positional[0], args.positional[1], args.positional[2], console)});
    return kExitOk;
}

int RunImg2Sdat(const Arguments& args, SystemConsole& console) {
    SdatOptions options;
    // Without --name this is the empty string, which is handed to ImageToSdat as it is.
    options.name = args.Value("--name");
    options.brotli = args.Has("--brotli");
    SayOutputs(console, ImageToSdat(args.positional[0], args.positional[1], options, console));
    return kExitOk;
}

int RunSimg2Img(const Arguments& args, SystemConsole& console) {
    // Every word except the last is an input, in the order given; the minimum of two positional
    // words leaves at least one input.
    std::vector<std::string> inputs(args.positional.begin(), args.positional.end() - 1);
    SayOutputs(console, {SparseToRaw(inputs, args.positional.back(), console)});
    return kExitOk;
}

int RunImg2Simg(const Arguments& args, SystemConsole& console) {
    SayOutputs(console, {ImageToSparse(args.positional[0], args.positional[1], console)});
    return kExitOk;
}

int RunBrotli(const Arguments& args, SystemConsole& console) {
    // Both paths are references into args, which outlives the call.
    const std::string& in = args.positional[0];
    const std::string& out = args.positional[1];
    SayOutputs(console, {args.Has("--decompress") ? DecompressBrotliFile(in, out, console)
                                                  : CompressBrotliFile(in, out, console)});
    return kExitOk;
}

// CFG and NAME of the ext4 commands: `config` beside the folder and the
// image's base name unless given.
std::string ConfigOption(const Arguments& args, const std::string& folder) {
    // When --config is absent, the config folder is the parent of `folder` joined with "config",
    // so a DIR of work/system gives work/config.
    return args.Has("--config") ? args.Value("--config") : JoinPath(ParentPath(folder), "config");
}

std::string NameOption(const Arguments& args, const std::string& image) {
    // The image's stem comes from ImageStemOf; an explicit --name is used as it is, even if it is
    // empty.
    return args.Has("--name") ? args.Value("--name") : ImageStemOf(image);
}

// DIR OUT.img and the options every build takes; NAME is DefaultBuildName
// unless given.
void ReadBuildOptions(const Arguments& args, TreeBuildRequest& request) {
    // Index 0 holds the action word "build", so DIR and OUT.img are at indices 1 and 2.
    request.folder = args.positional[1];
    request.output = args.positional[2];
    // This must be set before DefaultBuildName runs below, because that call reads
    // request.configDir.
    request.configDir = ConfigOption(args, request.folder);
    request.name = args.Has("--name")
                       ? args.Value("--name")
                       : DefaultBuildName(request.folder, request.output, request.configDir);
    // Both Ext4BuildRequest and ErofsBuildRequest are passed here as TreeBuildRequest, so these
    // shared fields are filled the same way for both builds.
    request.sparse = args.Has("--sparse");
    // Empty when --file-contexts is absent.
    request.fileContexts = args.Value("--file-contexts");
}

// Parses a whole-string decimal byte count. "4096" gives 4096, while "4k", "-1", "0", an empty
// string and values above 2^64-1 are all rejected as usage errors.
std::uint64_t ByteCount(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects trailing text that from_chars would otherwise leave unread; an
    // out-of-range value shows up as a non-zero errc.
    if (error != std::errc() || end != text.data() + text.size() || value == 0) {
        throw UsageError("大小必须是正整数（字节）：" + text);
    }
    return value;
}

// The `key: value` lines of an info command.
void SayParameterLines(SystemConsole& console,
                       const std::vector<std::pair<std::string, std::string>>& lines) {
    for (const auto& [key, value] : lines) {
        // A line with an empty value prints as "key:" with no trailing space, which lets a key
        // stand alone as a heading.
        console.Say(value.empty() ? key + ":" : key + ": " + value);
    }
}

// The options of an extract command: IMAGE DIR [--config CFG] [--name NAME].
PartitionExtractOptions ExtractOptions(const Arguments& args) {
    PartitionExtractOptions options;
    // For an extract, index 1 is IMAGE and index 2 is DIR, so CFG defaults beside DIR and NAME
    // comes from the image's file name.
    options.configDir = ConfigOption(args, args.positional[2]);
    options.name = NameOption(args, args.positional[1]);
    return options;
}

int RunExt4Info(const Arguments& args, SystemConsole& console) {
    SayParameterLines(
        console, Ext4ParameterLines(ReadExt4Parameters(Ext4Image::OpenRead(args.positional[1]))));
    return kExitOk;
}

int RunExt4Extract(const Arguments& args, SystemConsole& console) {
    ExtractExt4(args.positional[1], args.positional[2], ExtractOptions(args), console);
    return kExitOk;
}

int RunExt4Build(const Arguments& args, SystemConsole& console) {
    Ext4BuildRequest request;
    ReadBuildOptions(args, request);
    // Without --size, request.size keeps its default and BuildExt4 chooses the size itself.
    if (args.Has("--size")) {
        request.size = ByteCount(args.Value("--size"));
    }
    const Ext4BuildResult result = BuildExt4(request, console);
    // The line reports the result's path, whether it is sparse, its byte size and its entry count.
    console.Say("已生成 " + result.path + "（" + (result.sparse ? "sparse，" : "") + "镜像 " +
                std::to_string(result.size) + " 字节，" + std::to_string(result.entries) + " 项）");
    return kExitOk;
}

int RunFileContexts(const Arguments& args, SystemConsole& console) {
    const std::string& output = args.positional[1];
    // The output's size is whatever ConvertFileContextsFile returns, paired with the output path
    // to fit SayOutputs.
    SayOutputs(console, {{output, ConvertFileContextsFile(args.positional[0], output)}});
    return kExitOk;
}

// A command with actions (`ext4 info`, `boot unpack`, ...): each action's
// word count and options.
struct SubAction {
    std::string_view name;
    // For example, "info IMAGE" is 2 and "extract IMAGE DIR" is 3.
    std::size_t positional; // the action's own word included
    std::vector<std::string_view> options;
    int (*run)(const Arguments& args, SystemConsole& console);
    // When set, `positional` becomes a minimum rather than an exact count.
    bool takesMore = false; // further positional words may follow
};

// Finds the action named by the first positional word and runs it after checking it. A wrong word
// count and an option outside the action's own list are both usage errors, even when the command
// as a whole accepts that option.
int RunSubAction(std::string_view command, std::span<const SubAction> actions,
                 const Arguments& args, SystemConsole& console) {
    // Collects the action names, joined by a separator, for the unknown-action message; it is
    // complete only when no action matched, which is the only case in which it is used.
    std::string known;
    for (const SubAction& action : actions) {
        if (action.name == args.positional[0]) {
            // Example: "super unpack a.img" has 2 words against a minimum of 3 and is refused,
            // while "super unpack a.img b.img out" is allowed because unpack has takesMore.
            if (args.positional.size() < action.positional ||
                (args.positional.size() > action.positional && !action.takesMore)) {
                throw UsageError("参数个数不对。请看 tandrel-kit " + std::string(command) +
                                 " --help");
            }
            // ParseArguments has already checked options against the command-wide list; this
            // narrows them, so "ext4 info --size 1" is refused here.
            for (const auto& [option, value] : args.options) {
                if (std::find(action.options.begin(), action.options.end(), option) ==
                    action.options.end()) {
                    throw UsageError(std::string(command) + " " + std::string(action.name) +
                                     " 不接受选项 " + option);
                }
            }
            return action.run(args, console);
        }
        known += (known.empty() ? "" : "、") + std::string(action.name);
    }
    throw UsageError("未知的 " + std::string(command) + " 子命令：" + args.positional[0] +
                     "。可用的子命令：" + known);
}

int RunExt4(const Arguments& args, SystemConsole& console) {
    // Built once on first call; command-level limits of 2 to 3 words cover every action, and
    // RunSubAction enforces each action's exact count.
    static const SubAction actions[] = {
        {"info", 2, {}, RunExt4Info},
        {"extract", 3, {"--config", "--name"}, RunExt4Extract},
        {"build", 3, {"--config", "--name", "--size", "--sparse", "--file-contexts"}, RunExt4Build},
    };
    return RunSubAction("ext4", actions, args, console);
}

int RunErofsInfo(const Arguments& args, SystemConsole& console) {
    // Opens the image and prints its parameter lines straight away.
    SayParameterLines(console, ErofsParameterLines(ErofsImage::Open(args.positional[1])));
    return kExitOk;
}

int RunErofsExtract(const Arguments& args, SystemConsole& console) {
    ExtractErofs(args.positional[1], args.positional[2], ExtractOptions(args), console);
    return kExitOk;
}

int RunErofsBuild(const Arguments& args, SystemConsole& console) {
    ErofsBuildRequest request;
    ReadBuildOptions(args, request);
    // An empty value (no --compress) is passed on as it is to BuildErofs.
    request.compression = args.Value("--compress");
    const ErofsBuildResult result = BuildErofs(request, console);
    console.Say("已生成 " + result.path + "（" + (result.sparse ? "sparse，" : "") + "EROFS 镜像 " +
                std::to_string(result.size) + " 字节，" + std::to_string(result.entries) + " 项）");
    return kExitOk;
}

int RunErofs(const Arguments& args, SystemConsole& console) {
    // The same action layout as ext4, with --compress in place of --size.
    static const SubAction actions[] = {
        {"info", 2, {}, RunErofsInfo},
        {"extract", 3, {"--config", "--name"}, RunErofsExtract},
        {"build",
         3,
         {"--config", "--name", "--compress", "--sparse", "--file-contexts"},
         RunErofsBuild},
    };
    return RunSubAction("erofs", actions, args, console);
}

int RunSuperInfo(const Arguments& args, SystemConsole& console) {
    // Every word after "info" is one of the super's files, in block-device order.
    const std::vector<std::string> inputs(args.positional.begin() + 1, args.positional.end());
    SayParameterLines(console, SuperInfoLines(OpenSuperImage(inputs, console)));
    return kExitOk;
}

// The names of --partitions A,B.
std::vector<std::string> PartitionList(const std::string& text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // Using <= lets the loop run once more after a trailing comma, so that the final empty name is
    // caught rather than dropped.
    while (start <= text.size()) {
        // When no comma is left, find returns npos and min clamps it to the text's end, so the
        // last name runs to the end.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (comma == start) {
            throw UsageError("--partitions 的分区名不能为空：" + text);
        }
        names.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return names;
}

// Accepts a whole-string decimal that fits in 32 bits; unlike ByteCount, 0 is allowed.
std::uint32_t SlotNumber(const std::string& text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw UsageError("槽位必须是非负整数：" + text);
    }
    return value;
}

int RunSuperUnpack(const Arguments& args, SystemConsole& console) {
    // The super's files are the words between "unpack" and the last word, which is OUTDIR; the
    // minimum of 3 words leaves at least one file.
    const std::vector<std::string> inputs(args.positional.begin() + 1, args.positional.end() - 1);
    SuperUnpackOptions options;
    // Without --slot, options.slot keeps its default.
    if (args.Has("--slot")) {
        options.slot = SlotNumber(args.Value("--slot"));
    }
    if (args.Has("--partitions")) {
        options.partitions = PartitionList(args.Value("--partitions"));
    }
    const SuperUnpackResult result = UnpackSuper(inputs, args.positional.back(), options, console);
    for (const std::string& image : result.images) {
        console.Say("已生成 " + image);
    }
    // After the partition images, the layout record's path is reported last.
    console.Say("已生成 " + result.layoutPath + "（布局记录）");
    return kExitOk;
}

int RunSuperBuild(const Arguments& args, SystemConsole& console) {
    // LAYOUT is index 1; every later word is an output file, one per block device, so there is
    // always at least one.
    const std::vector<std::string> outputs(args.positional.begin() + 2, args.positional.end());
    for (const SuperBuildResult& result :
         BuildSuper(args.positional[1], outputs, args.Has("--sparse"), console)) {
        console.Say("已生成 " + result.path + "（" + (result.sparse ? "sparse，" : "") + "镜像 " +
                    std::to_string(result.size) + " 字节）");
    }
    return kExitOk;
}

int RunSuper(const Arguments& args, SystemConsole& console) {
    // All three actions accept more words: further super files for info and unpack, and further
    // outputs for build.
    static const SubAction actions[] = {
        {"info", 2, {}, RunSuperInfo, true},
        {"unpack", 3, {"--slot", "--partitions"}, RunSuperUnpack, true},
        {"build", 3, {"--sparse"}, RunSuperBuild, true},
    };
    return RunSubAction("super", actions, args, console);
}

int RunPayloadInfo(const Arguments& args, SystemConsole& console) {
    SayParameterLines(console, PayloadInfoLines(OpenPayload(args.positional[1])));
    return kExitOk;
}

int RunPayloadExtract(const Arguments& args, SystemConsole& console) {
    // Copied into a local so the lambda below can capture it by reference for the whole
    // ExtractPayload call.
    const std::string outDir = args.positional[2];
    PayloadExtractOptions options;
    if (args.Has("--partitions")) {
        options.partitions = PartitionList(args.Value("--partitions"));
    }
    if (args.Has("--source")) {
        // Only one source folder can be given on the command line.
        options.sourceFolders = {args.Value("--source")};
    }
    // Every partition is sent to the same OUTDIR, whatever its name.
    options.outputFolder = [&outDir](const std::string&) { return outDir; };
    const PayloadExtractResult result = ExtractPayload(args.positional[1], options, console);
    // Written partitions are reported even when others failed, so a partial run still lists what
    // it produced.
    for (const std::string& path : result.written) {
        console.Say("已生成 " + path);
    }
    if (result.failed.empty()) {
        return kExitOk;
    }
    std::string names;
    for (const PayloadPartitionFailure& failure : result.failed) {
        names += (names.empty() ? "" : "、") + failure.partition;
    }
    // The failing partitions are named together on one warning line, and the command returns the
    // failure code, not the usage one.
    console.Warn("错误：" + std::to_string(result.failed.size()) + " 个分区失败：" + names);
    return kExitFailed;
}

int RunPayload(const Arguments& args, SystemConsole& console) {
    static const SubAction actions[] = {
        {"info", 2, {}, RunPayloadInfo},
        {"extract", 3, {"--partitions", "--source"}, RunPayloadExtract},
    };
    return RunSubAction("payload", actions, args, console);
}

int RunBootInfo(const Arguments& args, SystemConsole& console) {
    // Unlike SayParameterLines, an empty value here still prints "key: " with its space.
    for (const auto& [key, value] : BootImageInfo(args.positional[1])) {
        console.Say(key + ": " + value);
    }
    return kExitOk;
}

int RunBootUnpack(const Arguments& args, SystemConsole& console) {
    UnpackBootImage(args.positional[1], args.positional[2], console);
    return kExitOk;
}

int RunBootRepack(const Arguments& args, SystemConsole& console) {
    RepackBootImage(args.positional[1], args.positional[2], console);
    return kExitOk;
}

int RunBoot(const Arguments& args, SystemConsole& console) {
    static const SubAction actions[] = {
        {"info", 2, {}, RunBootInfo},
        {"unpack", 3, {}, RunBootUnpack},
        {"repack", 3, {}, RunBootRepack},
    };
    return RunSubAction("boot", actions, args, console);
}

// True unless the variable is unset, empty or exactly "0"; a value such as "1" or "no" counts as
// set.
bool EnvironmentSays(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

// bin/tools/tandrel-kit -> the folder holding bin.
bool IsNamed(const std::string& path, std::string_view name) {
    // Given the equal lengths, a case-insensitive ends-with means a case-insensitive match of the
    // whole base name, so "Tools" matches "tools".
    const std::string_view base = BaseName(path);
    return base.size() == name.size() && EndsWithIgnoringCase(base, name);
}

// Returns the folder two levels above the executable's folder. For X/bin/tools/tandrel-kit.exe,
// tools is X/bin/tools, bin is X/bin, and the result is X.
std::string RootFromExecutable() {
    const std::string tools = ParentPath(ExecutablePath());
    const std::string bin = ParentPath(tools);
    if (!IsNamed(tools, "tools") || !IsNamed(bin, "bin")) {
        throw UsageError("无法确定工具目录（程序不在 bin\\tools 中）；请用 --root 指定。");
    }
    return ParentPath(bin);
}

int RunAvbInfo(const Arguments& args, SystemConsole& console) {
    const std::unique_ptr<BlockDevice> device =
        OpenBlockDevice(args.positional[1], CompressedExtent::Whole);
    SayParameterLines(console, AvbInfoLines(ReadAvbImage(*device)));
    return kExitOk;
}

int RunAvbKey(const Arguments& args, SystemConsole& console) {
    const std::string& out = args.positional[1];
    // Without --key, the key comes from the tool root, so RootFromExecutable is needed only in
    // that case.
    const bool rootKey = !args.Has("--key");
    const std::string root = rootKey ? RootFromExecutable() : std::string();
    const std::string keyPath = rootKey ? RootSigningKeyPath(root) : args.Value("--key");
    // Checked before the key is read or created, so an OUT that LiesWithin reports for the key
    // path is refused before anything is written.
    if (LiesWithin(keyPath, out)) {
        throw UsageError("输出 " + out + " 就是密钥文件 " + keyPath + "，不会覆盖它");
    }
    const AvbSigningKey key =
        rootKey ? RootSigningKey(root, console) : AvbSigningKey::Read(keyPath);
    const AvbBytes publicKey = key.PublicKey();
    // The public key is written through StagedOutput and reaches `out` when Commit is called.
    StagedOutput staged(out);
    staged.Output().Write(publicKey);
    staged.Commit();
    console.Say("已生成 " + out + "（RSA " + std::to_string(key.Bits()) + " 位公钥，AVB 格式，" +
                std::to_string(publicKey.size()) + " 字节）");
    return kExitOk;
}

int RunAvb(const Arguments& args, SystemConsole& console) {
    // The key action takes exactly OUT_pkmd.bin, with an optional --key.
    static const SubAction actions[] = {
        {"info", 2, {}, RunAvbInfo},
        {"key", 2, {"--key"}, RunAvbKey},
    };
    return RunSubAction("avb", actions, args, console);
}

// Here positional[0] is the job's name, since "job" takes exactly one word; an unknown name lists
// every job, one per line.
int RunJobCommand(const Arguments& args, SystemConsole& console) {
    const JobSpec* job = FindJob(args.positional[0]);
    if (job == nullptr) {
        std::string known;
        for (const JobSpec& spec : Jobs()) {
            known += "\n  " + std::string(spec.name);
        }
        throw UsageError("未知的任务：" + args.positional[0] + "。可用的任务：" + known);
    }
    JobOptions options;
    // RootFromExecutable runs only when --root is absent, so an explicit root works from any
    // install layout.
    options.root = args.Has("--root") ? args.Value("--root") : RootFromExecutable();
    options.assumeYes = args.Has("--yes") || EnvironmentSays("TANDREL_YES");
    options.removeUserFiles = args.Has("--remove-user-files");
    // The root is checked to be a directory before the job starts, and a missing one is a plain
    // Failure rather than a usage error.
    if (PathKind(options.root) != EntryKind::Directory) {
        throw Failure("工具目录不存在：" + options.root);
    }
    return RunJob(*job, options, console);
}

const std::vector<CommandSpec>& Commands() {
    // Built once on first use; the order here is the order of the general help and of
    // FindCommand's search.
    static const std::vector<CommandSpec> commands = {
        {"sdat2img",
         "sdat2img LIST DAT OUT.img",
         "按传输列表把 NAME.new.dat（或 .new.dat.br）还原为分区镜像。\n"
         "Rebuilds the partition image from a transfer list and its .new.dat (or .new.dat.br).",
         3,
         3,
         {},
         RunSdat2Img},
        {"img2sdat",
         "img2sdat IN.img OUTDIR [--name NAME] [--brotli]",
         "把原始或 sparse 镜像（压缩的也可以）转换为 NAME.transfer.list、NAME.new.dat\n"
         "（--brotli 时为 .new.dat.br）和空的 NAME.patch.dat。\n"
         "Turns a raw or sparse image, compressed or not, into a version 4 transfer list and\n"
         "its data.",
         2,
         2,
         {{"--name", true}, {"--brotli"}},
         RunImg2Sdat},
        {"simg2img",
         "simg2img IN.simg [MORE.simg ...] OUT.img",
         "把 sparse 镜像（或按顺序给出的一组分段，压缩的也可以）转换为原始镜像。\n"
         "Turns a sparse image, or a set of split sparse files in order, compressed or not,\n"
         "into a raw image.",
         2,
         4096,
         {},
         RunSimg2Img},
        {"img2simg",
         "img2simg IN.img OUT.simg",
         "把原始镜像（压缩的也可以）转换为 sparse 镜像。\n"
         "Turns a raw image, compressed or not, into a sparse image.",
         2,
         2,
         {},
         RunImg2Simg},
        {"brotli",
         "brotli [--decompress] IN OUT",
         "brotli 压缩（质量 6），或加 --decompress 解压。\n"
         "Compresses with brotli (quality 6), or decompresses with --decompress.",
         2,
         2,
         {{"--decompress"}},
         RunBrotli},
        {"ext4",
         "ext4 info IMAGE\n"
         "  tandrel-kit ext4 extract IMAGE DIR [--config CFG] [--name NAME]\n"
         "  tandrel-kit ext4 build DIR OUT.img [--config CFG] [--name NAME] [--size BYTES] "
         "[--sparse]\n"
         "                                    [--file-contexts FILE]",
         "info：显示 ext2/ext3/ext4 镜像（原始或 sparse）的参数，每行一项“键: 值”。\n"
         "IMAGE 也可以是 zstd、lz4、gzip、xz、bzip2 压缩的镜像（按文件头识别）。\n"
         "extract：把镜像中的文件解包到 DIR，文件夹存不下的信息（属主、权限、capabilities、\n"
         "SELinux 标签、扩展属性、链接、特殊文件、本系统无法保存的文件名）写入 CFG 中以 NAME\n"
         "开头的记录文件。CFG 默认为 DIR 旁的 config，NAME 默认为镜像文件名去掉扩展名\n"
         "（和压缩后缀）。已有的 DIR 只在解包成功后才被替换。\n"
         "build：把文件夹 DIR 按 CFG 中的记录（默认为 DIR 旁边的 config；NAME 默认为 DIR 的\n"
         "名称，CFG 中没有它的记录时为 OUT.img 的文件名；NAME 没有记录而 DIR 的名称有记录时\n"
         "报错并说明应给出的 --name）打包为 ext4 镜像：记录的参数、属主、权限、capabilities、\n"
         "SELinux 标签、链接、特殊文件和真实文件名。放不下时镜像自动扩大并说明；--size 指定\n"
         "确切大小；原镜像是 sparse 或加 --sparse 时输出 sparse；--file-contexts 为记录中没有\n"
         "标签的文件提供规则。\n"
         "info: prints the parameters of an ext2/3/4 image (raw or sparse), one \"key: value\" a\n"
         "line; IMAGE may also be compressed (zstd, lz4, gzip, xz, bzip2: told by content).\n"
         "extract: unpacks the image's files into DIR, and what a folder cannot hold\n"
         "(owners, modes, capabilities, SELinux labels, extended attributes, links, special\n"
         "files, names this system cannot store) into the records NAME_* in CFG (default: config\n"
         "beside DIR; NAME: the image's base name, without a compression suffix). An existing DIR\n"
         "is replaced only once the unpacking has succeeded. build: packs folder DIR with its\n"
         "records in CFG (default: config beside DIR; NAME defaults to DIR's own name when CFG\n"
         "has its records, else to OUT.img's base name; a NAME without records while DIR's name\n"
         "has some is an error that names the --name to give) into an ext4 image with the\n"
         "recorded parameters, owners, modes, capabilities, SELinux labels, links, special files\n"
         "and real names. The image grows to fit when needed (said on the console); --size asks\n"
         "for an exact size; sparse output when the original was sparse or with --sparse;\n"
         "--file-contexts gives rules for files the records do not label.",
         2,
         3,
         {{"--config", true},
          {"--name", true},
          {"--size", true},
          {"--sparse"},
          {"--file-contexts", true}},
         RunExt4},
        {"erofs",
         "erofs info IMAGE\n"
         "  tandrel-kit erofs extract IMAGE DIR [--config CFG] [--name NAME]\n"
         "  tandrel-kit erofs build DIR OUT.img [--config CFG] [--name NAME] "
         "[--compress ALG[,LEVEL]]\n"
         "                                     [--sparse] [--file-contexts FILE]",
         "info：显示 EROFS 镜像（原始或 sparse）的参数，每行一项“键: "
         "值”：块大小、特性、压缩算法、\n"
         "UUID、卷名、生成时间、inode 数、根 nid、超级块校验和等。\n"
         "extract：把镜像中的文件解包到 DIR（lz4、lzma、deflate、zstd 压缩的文件都能读取），\n"
         "文件夹存不下的信息（属主、权限、capabilities、SELinux 标签、扩展属性、链接、特殊文件、\n"
         "本系统无法保存的文件名）写入 CFG 中以 NAME 开头的记录文件，参数记录中 fs_type 为 "
         "erofs。\n"
         "CFG 默认为 DIR 旁的 config，NAME 默认为镜像文件名去掉扩展名（和压缩后缀）；\n"
         "挂载点取自 NAME（去掉槽位后缀 _a/_b），根目录含 system/build.prop 时为 /。\n"
         "已有的 DIR 只在解包成功后才被替换。\n"
         "IMAGE 也可以是 zstd、lz4、gzip、xz、bzip2 压缩的镜像（按文件头识别）。\n"
         "build：把文件夹 DIR 按 CFG 中的记录打包为 EROFS 镜像（NAME 的默认值与 ext4 build\n"
         "相同）：记录的块大小、压缩、物理簇大小、UUID、卷名和生成时间；没有记录时按 Android\n"
         "的常用参数（4 KiB 块，lz4hc 9 级）。--compress 指定 lz4、lz4hc[,1-12]、lzma[,0-9]\n"
         "或 none；压缩省不下空间的文件原样存放；原镜像是 sparse 或加 --sparse 时输出 sparse。\n"
         "info: prints the parameters of an EROFS image (raw or sparse), one \"key: value\" a\n"
         "line: block size, features, compression, UUID, volume name, build time, inode count,\n"
         "root nid, superblock checksum, ... extract: unpacks the image's files into DIR (lz4,\n"
         "lzma, deflate and zstd clusters are all read), and what a folder cannot hold (owners,\n"
         "modes, capabilities, SELinux labels, extended attributes, links, special files, names\n"
         "this system cannot store) into the records NAME_* in CFG (default: config beside DIR;\n"
         "NAME: the image's base name without a compression suffix), with fs_type erofs in the\n"
         "parameters record. The mount point comes from NAME (slot suffix _a/_b dropped), or is /\n"
         "when the root holds system/build.prop. An existing DIR is replaced only once the\n"
         "unpacking has succeeded. IMAGE may also be compressed with zstd, lz4, gzip, xz or bzip2\n"
         "(told by its first bytes).\n"
         "build: packs folder DIR with its records in CFG (NAME defaults as for ext4 build) into\n"
         "an EROFS image with the recorded block size, compression, physical cluster size,\n"
         "UUID, volume name and build time, or Android's profile without records (4 KiB blocks,\n"
         "lz4hc level 9). --compress gives lz4, lz4hc[,1-12], lzma[,0-9] or none; files that\n"
         "compression would not make smaller are stored plain; sparse output when the original\n"
         "was sparse or with --sparse.",
         2,
         3,
         {{"--config", true},
          {"--name", true},
          {"--compress", true},
          {"--sparse"},
          {"--file-contexts", true}},
         RunErofs},
        {"super",
         "super info SUPER [MORE...]\n"
         "  tandrel-kit super unpack SUPER [MORE...] OUTDIR [--slot N] [--partitions A,B]\n"
         "  tandrel-kit super build LAYOUT OUT.img [MORE.img...] [--sparse]",
         "info：显示 super 镜像（动态分区；原始、sparse 或分段的 super.img.0、.1……，以及\n"
         "super_empty.img）的布局，每行一项“键: 值”：几何信息、每个槽位的元数据头、块设备、分组、\n"
         "分区和区段。由多个块设备组成的 super 按顺序给出全部文件（MORE）。\n"
         "unpack：把槽位 N（默认 0）中有数据的分区解包为 OUTDIR/NAME.img（全零块留作空洞），\n"
         "空分区列出后跳过；布局记录写入 OUTDIR/STEM_layout（STEM 为 SUPER 的文件名去掉扩展名）。\n"
         "--partitions 只解包列出的分区。\n"
         "build：按布局记录 LAYOUT 和其中列出的分区镜像生成 super "
         "镜像；镜像未改动时与原镜像逐字节\n"
         "相同，大小改变的分区按 liblp "
         "的规则缩小或扩大，放不下时说明哪个分组或块设备还差多少字节。\n"
         "原镜像是 sparse 或加 --sparse 时输出 sparse。由多个块设备组成的 super "
         "按顺序给出每个块设备的\n"
         "输出文件（MORE.img），元数据只写在第一个里。\n"
         "info: prints the layout of a super image (dynamic partitions; raw, sparse, split\n"
         "super.img.0, .1, ..., or a super_empty.img), one \"key: value\" a line: geometry, each\n"
         "slot's header, block devices, groups, partitions and extents. A super made of several\n"
         "block devices takes all their files in order (MORE).\n"
         "unpack: writes each partition of slot N (default 0) that has data to OUTDIR/NAME.img\n"
         "(zero blocks left as holes), lists and skips empty ones, and writes the layout record\n"
         "OUTDIR/STEM_layout (STEM: SUPER's base name); --partitions unpacks only those named.\n"
         "build: builds a super image from layout record LAYOUT and the images it names; "
         "unchanged\n"
         "images give the original bytes, resized ones are placed by liblp's rules, and what does\n"
         "not fit is refused, naming the group or device and the missing bytes. Sparse output\n"
         "when the original was sparse or with --sparse. A super of several block devices takes\n"
         "an output file for each device in order (MORE.img); only the first holds the metadata.",
         2,
         4096,
         {{"--slot", true}, {"--partitions", true}, {"--sparse"}},
         RunSuper},
        {"payload",
         "payload info PAYLOAD|OTA.zip\n"
         "  tandrel-kit payload extract PAYLOAD|OTA.zip OUTDIR [--partitions A,B] [--source DIR]",
         "info：显示 A/B 更新包 payload.bin（或卡刷包 ZIP 中的 payload.bin）的内容，每行一项\n"
         "“键: "
         "值”：块大小、次版本、完整或增量、安全补丁级别、时间戳、动态分区分组，以及每个分区的\n"
         "大小、SHA-256、各类操作的个数、是否需要原分区、是否带 dm-verity 哈希树和 FEC。\n"
         "extract：把每个分区（或 --partitions 列出的分区）写为 OUTDIR/NAME.img。支持 REPLACE、\n"
         "REPLACE_BZ、REPLACE_XZ、zstd（操作 14）、ZERO、DISCARD 和 SOURCE_COPY；增量包的原分区\n"
         "镜像取自 --source 给出的文件夹中的 NAME.img（原始、sparse 或压缩的）。每个操作的数据、\n"
         "读到的原分区数据、原分区和结果都按 payload 记录的 SHA-256 校验。不能应用的操作（如\n"
         "PUFFDIFF）或校验失败只让该分区失败，不留下任何文件，其余分区照常生成；有分区失败时退出码"
         "为 1。\n"
         "ZIP 中未压缩存放的 payload.bin 直接就地读取。\n"
         "info: prints what an A/B update's payload.bin (alone or inside an OTA zip) holds, one\n"
         "\"key: value\" a line: block size, minor version, full or incremental, security patch\n"
         "level, timestamp, dynamic partition groups, and for each partition its size, SHA-256,\n"
         "operation counts by type, whether it needs the old partition and whether it carries a\n"
         "dm-verity hash tree or FEC.\n"
         "extract: writes every partition (or those --partitions names) to OUTDIR/NAME.img.\n"
         "REPLACE, REPLACE_BZ, REPLACE_XZ, zstd (operation 14), ZERO, DISCARD and SOURCE_COPY are\n"
         "applied; an incremental payload's old images are NAME.img in folder --source (raw, "
         "sparse\n"
         "or compressed). Every operation's data, every source read, the old partition and the\n"
         "result are checked against the payload's SHA-256 hashes. An operation that cannot be\n"
         "applied (such as PUFFDIFF) or a failed check fails that partition alone, which leaves\n"
         "no file; the others are written, and the exit code is 1. A payload.bin stored\n"
         "uncompressed in a zip is read in place.",
         2,
         3,
         {{"--partitions", true}, {"--source", true}},
         RunPayload},
        {"boot",
         "boot info IMAGE\n"
         "  tandrel-kit boot unpack IMAGE DIR\n"
         "  tandrel-kit boot repack DIR OUT.img",
         "info：显示启动镜像（boot、recovery、init_boot，头版本 0 到 4；vendor_boot 版本 3、4）\n"
         "的头字段，每行一项“键: 值”。\n"
         "unpack：把镜像解包到 DIR：header.txt（头字段，可编辑）、每个区段一个文件（kernel、\n"
         "second、recovery_dtbo、dtb、signature、bootconfig 等）、ramdisk，以及原样打包所需的\n"
         "原始数据（DIR/original）。已有的 DIR 只在解包成功后才被替换。\n"
         "repack：按 DIR 重新打包为 OUT.img；没有改动的部分保持原来的字节，大小、id、MTK 头和\n"
         "AVB 尾部的偏移按新内容更新，镜像补齐到原来的大小。\n"
         "info: prints the header fields of a boot image (boot, recovery, init_boot, header\n"
         "versions 0 to 4; vendor_boot versions 3 and 4), one \"key: value\" a line.\n"
         "unpack: unpacks the image into DIR: header.txt (the header's fields, editable), one\n"
         "file per section (kernel, second, recovery_dtbo, dtb, signature, bootconfig, ...),\n"
         "the ramdisk, and under DIR/original what repack needs to give back unchanged bytes.\n"
         "An existing DIR is replaced only once the unpacking has succeeded.\n"
         "repack: builds OUT.img from DIR; what was not changed keeps its bytes, and sizes,\n"
         "the id, MediaTek headers and the AVB footer's offsets follow the new contents; the\n"
         "image is padded to its original size.",
         2,
         3,
         {},
         RunBoot},
        {"avb",
         "avb info IMAGE\n"
         "  tandrel-kit avb key OUT_pkmd.bin [--key PEM]",
         "info：显示 vbmeta 镜像或带 AVB 尾部的镜像（原始、sparse 或压缩的）中的 AVB "
         "数据，每行一项\n"
         "“键: 值”：尾部（原始大小、vbmeta 的偏移和大小）、vbmeta 头（所需 libavb 版本、算法、\n"
         "各块的大小和偏移、回滚索引和位置、标志、发布字符串）、公钥的 SHA-1，以及每个描述符\n"
         "（“descriptor: 类型”一行，其后缩进两格列出它的全部字段）。\n"
         "key：把签名密钥的公钥按 AVB 的格式写入 OUT_pkmd.bin（可用 fastboot flash avb_custom_key\n"
         "刷入）。密钥为 --key 给出的 PEM 私钥，默认为工具目录的 "
         "bin\\avb\\tandrel_avb.pem，没有时生成\n"
         "（RSA 4096 位）；已有的密钥文件从不被替换。\n"
         "info: prints the AVB data of a vbmeta image or of an image with an AVB footer (raw,\n"
         "sparse or compressed), one \"key: value\" a line: the footer (original size, vbmeta\n"
         "offset and size), the vbmeta header (required libavb version, algorithm, block sizes\n"
         "and offsets, rollback index and location, flags, release string), the public key's\n"
         "SHA-1, and each descriptor (a \"descriptor: KIND\" line, then every field of it\n"
         "indented by two spaces).\n"
         "key: writes the signing key's public half in AVB's format to OUT_pkmd.bin (for\n"
         "fastboot flash avb_custom_key). The key is the PEM private key --key names, by default\n"
         "the tool root's bin\\avb\\tandrel_avb.pem, made (RSA 4096) when missing; an existing "
         "key\n"
         "file is never replaced.",
         2,
         2,
         {{"--key", true}},
         RunAvb},
        {"file-contexts",
         "file-contexts IN.bin OUT",
         "把编译后的 SELinux file_contexts.bin（版本 1 到 6）转换为文本 file_contexts，\n"
         "每行“路径正则 [类型] 标签”；IN 已是文本时检查无误后原样复制。\n"
         "Turns a compiled SELinux file_contexts.bin (versions 1 to 6) into a text\n"
         "file_contexts, one \"regex [type] context\" a line; a text IN is checked and copied.",
         2,
         2,
         {},
         RunFileContexts},
        {"job",
         "job NAME [--root DIR] [--yes] [--remove-user-files] [--no-pause]",
         "运行一个按钮的任务；NAME 是按钮程序的文件名（不含 .exe）。--root 指定工具目录，\n"
         "--yes 对所有确认回答“是”（也可设置环境变量 TANDREL_YES=1）。\n"
         "Uninstall 在自动确认时保留 Tandrel 文件夹中用户自己的文件；加 --remove-user-files\n"
         "才一并删除。\n"
         "Runs a button's job; NAME is the button program's file name without .exe.\n"
         "--yes answers every confirmation (or set TANDREL_YES=1). Uninstall keeps the user's\n"
         "own files in Tandrel's folders when confirmed that way; --remove-user-files removes\n"
         "them too.",
         1,
         1,
         {{"--root", true}, {"--yes"}, {"--remove-user-files"}},
         RunJobCommand},
    };
    // The reference stays valid for the whole program, since the vector is a function-local
    // static.
    return commands;
}

// A linear search by exact name that returns a pointer into the static table, or nullptr if no
// command has that name.
const CommandSpec* FindCommand(std::string_view name) {
    for (const CommandSpec& command : Commands()) {
        if (command.name == name) {
            return &command;
        }
    }
    return nullptr;
}

// Lists every usage line, then the exit codes and the pause option, then each job with its title.
std::string GeneralHelp() {
    std::string text = "Tandrel 工具包 / Tandrel tool kit\n\n用法 / Usage:\n";
    for (const CommandSpec& command : Commands()) {
        text += "  tandrel-kit " + std::string(command.usage) + "\n";
    }
    text +=
        "\n每个命令都可以加 --help 查看说明。成功时退出码为 0，失败为 1，用法错误为 2。\n"
        "Every command takes --help. Exit code 0 on success, 1 on failure, 2 on wrong usage.\n"
        "--no-pause（或 TANDREL_NO_PAUSE=1）：结束时不等待按键 / never wait for a key at the end.\n"
        "\n任务 / Jobs:\n";
    for (const JobSpec& job : Jobs()) {
        text += "  " + std::string(job.name) + "  " + std::string(job.title) + "\n";
    }
    return text;
}

// Shows the usage line and the full help text; it is shown without parsing, so wrong arguments do
// not stop --help.
std::string CommandHelp(const CommandSpec& command) {
    return "用法 / Usage: tandrel-kit " + std::string(command.usage) + "\n\n" +
           std::string(command.help) + "\n";
}

// Splits `words` into positional arguments and the options `command` knows.
Arguments ParseArguments(const CommandSpec& command, const std::vector<std::string>& words) {
    Arguments args;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Anything shorter than two characters or not starting with "--" is positional, so "-" and
        // "-x" are kept as words, while "--" alone is looked up as an option and refused.
        if (word.size() < 2 || word.rfind("--", 0) != 0) {
            args.positional.push_back(word);
            continue;
        }
        const OptionSpec* spec = nullptr;
        // No early break is needed: the last spec with a matching name wins, and every name in a
        // command's table is unique.
        for (const OptionSpec& option : command.options) {
            if (option.name == word) {
                spec = &option;
            }
        }
        if (spec == nullptr) {
            throw UsageError("未知的选项 " + word);
        }
        if (spec->takesValue) {
            if (i + 1 >= words.size()) {
                throw UsageError("选项 " + word + " 需要一个值");
            }
            // The value is consumed by advancing i, so "--name --brotli" stores "--brotli" as the
            // value of --name.
            args.options[word] = words[++i];
        } else {
            args.options[word] = "";
        }
    }
    // The count is checked only after all options are removed, so options may appear anywhere
    // among the positional words.
    if (args.positional.size() < command.minPositional ||
        args.positional.size() > command.maxPositional) {
        throw UsageError("参数个数不对。用法：tandrel-kit " + std::string(command.usage));
    }
    return args;
}

// Both flags are kept separately; RunCommandLine lets noPause win when both are given.
struct PauseChoice {
    bool pause = false;
    bool noPause = false;
};

// Takes the options every command understands out of `args`.
PauseChoice TakeCommonOptions(std::vector<std::string>& args, bool& help) {
    PauseChoice choice;
    std::vector<std::string> rest;
    for (const std::string& arg : args) {
        if (arg == "--pause") {
            choice.pause = true;
        } else if (arg == "--no-pause") {
            choice.noPause = true;
        } else if (arg == "--help" || arg == "-h" || arg == "/?") {
            help = true;
        } else {
            rest.push_back(arg);
        }
    }
    // The remaining words keep their order, and the command name stays first.
    args = rest;
    return choice;
}

int Dispatch(std::vector<std::string> args, bool help, SystemConsole& console) {
    // With no words at all the general help ends with kExitUsage; "help", or a bare --help, ends
    // with kExitOk.
    if (args.empty() || args[0] == "help") {
        console.Say(GeneralHelp());
        return args.empty() && !help ? kExitUsage : kExitOk;
    }
    const CommandSpec* command = FindCommand(args[0]);
    if (command == nullptr) {
        console.Warn("未知的命令：" + args[0] + "\n\n" + GeneralHelp());
        return kExitUsage;
    }
    // Help for a known command ends here, before its arguments are checked.
    if (help) {
        console.Say(CommandHelp(*command));
        return kExitOk;
    }
    try {
        const Arguments parsed =
            ParseArguments(*command, std::vector<std::string>(args.begin() + 1, args.end()));
        return command->run(parsed, console);
    } catch (const UsageError& error) {
        console.Warn(std::string("错误：") + error.what());
        return kExitUsage;
    } catch (const Failure& failure) {
        console.Warn(std::string("错误：") + failure.what());
        return kExitFailed;
    } catch (const std::bad_alloc&) {
        console.Warn("错误：内存不足。");
        return kExitFailed;
    }
}

} // namespace

// The entry point: it returns the exit code only after any wait for a key, so messages stay on
// screen even when a command failed.
int RunCommandLine(const std::vector<std::string>& arguments, SystemConsole& console) {
    std::vector<std::string> args = arguments;
    bool help = false;
    const PauseChoice choice = TakeCommonOptions(args, help);
    const int code = Dispatch(std::move(args), help, console);
    // --no-pause or TANDREL_NO_PAUSE overrides --pause as well as the console window check.
    const bool noPause = choice.noPause || EnvironmentSays("TANDREL_NO_PAUSE");
    // Waits when asked with --pause or when the console reports owning its window; otherwise the
    // program ends without waiting.
    if (!noPause && (choice.pause || console.OwnsConsoleWindow())) {
        console.WaitForKey();
    }
    return code;
}

} // namespace tandrel::kit
