#include "jobs/java_runtime.h"

#include "io/file.h"
#include "io/java_environment.h"
#include "io/path.h"
#include "io/process.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tandrel::kit {
namespace {

// Where vendors install Java under Program Files; a folder's subfolders
// starting with `prefix` are Java homes.
struct VendorFolder {
    std::string_view folder;
    std::string_view prefix;
};

constexpr std::array kVendorFolders = {
    VendorFolder{"Java", ""},
    VendorFolder{"Eclipse Adoptium", ""},
    VendorFolder{"Eclipse Foundation", ""},
    VendorFolder{"AdoptOpenJDK", ""},
    VendorFolder{"Zulu", ""},
    VendorFolder{"Microsoft", "jdk-"},
    VendorFolder{"Amazon Corretto", ""},
    VendorFolder{"BellSoft", ""},
    VendorFolder{"Semeru", ""},
};

constexpr std::array kProgramFilesVariables = {"ProgramW6432", "ProgramFiles", "ProgramFiles(x86)"};

// The numbers in `text`, in order; a number too long for 64 bits saturates.
std::vector<std::uint64_t> NumbersIn(std::string_view text) {
    std::vector<std::uint64_t> numbers;
    bool inNumber = false;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            inNumber = false;
            continue;
        }
        if (!inNumber) {
            numbers.push_back(0);
            inNumber = true;
        }
        std::uint64_t& number = numbers.back();
        const auto digit = static_cast<std::uint64_t>(c - '0');
        number = number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : number * 10 + digit;
    }
    return numbers;
}

std::string WithoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) {
        path.pop_back();
    }
    return path;
}

std::string FoldedEntry(std::string_view entry) {
    return AsciiLowerCase(WithoutTrailingSeparators(std::string(entry)));
}

bool IsFolder(const std::string& path) {
    return PathKind(path) == EntryKind::Directory;
}

std::vector<std::string> SubfoldersOf(const std::string& folder, std::string_view prefix) {
    std::vector<std::string> paths;
    if (!IsFolder(folder)) {
        return paths;
    }
    for (const DirectoryEntry& entry : ListDirectory(folder)) {
        if (entry.kind == EntryKind::Directory && entry.name.rfind(prefix, 0) == 0) {
            paths.push_back(JoinPath(folder, entry.name));
        }
    }
    return paths;
}

// The first of `homes` holding a Java, trying the newest version first.
std::optional<JavaRuntime> NewestJavaIn(std::vector<std::string> homes,
                                        const std::string& foundBy) {
    std::sort(homes.begin(), homes.end(), [](const std::string& a, const std::string& b) {
        return NewerVersionFirst(BaseName(a), BaseName(b));
    });
    for (const std::string& home : homes) {
        if (std::optional<JavaRuntime> java = JavaInHome(home, foundBy)) {
            return java;
        }
    }
    return std::nullopt;
}

std::optional<JavaRuntime> JavaFromJavaHome() {
    const std::optional<std::string> home = EnvironmentValue("JAVA_HOME");
    if (!home || home->empty()) {
        return std::nullopt;
    }
    return JavaInHome(*home, "环境变量 JAVA_HOME");
}

std::optional<JavaRuntime> JavaOnSearchPath() {
    const std::string java = ProgramFileName("java");
    for (const std::string& folder : SplitSearchPath(EnvironmentValue("PATH").value_or(""))) {
        const std::string program = JoinPath(folder, java);
        if (!IsRunnableFile(program)) {
            continue;
        }
        // A bin folder is a Java home's; a folder of links such as
        // Oracle's javapath is not.
        const std::string bin = WithoutTrailingSeparators(folder);
        const bool inHome = FoldedEntry(BaseName(bin)) == "bin";
        return JavaRuntime{program, inHome ? ParentPath(bin) : "", "PATH"};
    }
    return std::nullopt;
}

std::optional<JavaRuntime> JavaFromRegistry() {
    std::vector<RegisteredJava> registered = RegisteredJavaHomes();
    std::sort(registered.begin(), registered.end(),
              [](const RegisteredJava& a, const RegisteredJava& b) {
                  return NewerVersionFirst(a.version, b.version);
              });
    for (const RegisteredJava& entry : registered) {
        if (std::optional<JavaRuntime> java =
                JavaInHome(entry.home, "注册表（" + entry.version + "）")) {
            return java;
        }
    }
    return std::nullopt;
}

std::optional<JavaRuntime> JavaInProgramFiles() {
    std::vector<std::string> bases;
    for (const char* variable : kProgramFilesVariables) {
        const std::optional<std::string> base = EnvironmentValue(variable);
        if (base && !base->empty() && std::find(bases.begin(), bases.end(), *base) == bases.end()) {
            bases.push_back(*base);
        }
    }
    std::vector<std::string> homes;
    for (const std::string& base : bases) {
        for (const VendorFolder& vendor : kVendorFolders) {
            for (std::string& home : SubfoldersOf(JoinPath(base, vendor.folder), vendor.prefix)) {
                homes.push_back(std::move(home));
            }
        }
    }
    return NewestJavaIn(std::move(homes), "安装文件夹");
}

// bin/java itself, or a JDK unpacked into it: one or two folders deep (a
// zip's folder, and the JDK's own folder inside it).
std::optional<JavaRuntime> JavaInToolRoot(const std::string& toolRoot) {
    const std::string folder = JoinPath(JoinPath(toolRoot, "bin"), "java");
    std::vector<std::string> homes = {folder};
    for (const std::string& unpacked : SubfoldersOf(folder, "")) {
        homes.push_back(unpacked);
        for (std::string& inner : SubfoldersOf(unpacked, "")) {
            homes.push_back(std::move(inner));
        }
    }
    return NewestJavaIn(std::move(homes), "工具目录 bin\\java");
}

} // namespace

std::optional<JavaRuntime> JavaInHome(const std::string& home, std::string foundBy) {
    const std::string trimmed = WithoutTrailingSeparators(home);
    const std::string program = JoinPath(JoinPath(trimmed, "bin"), ProgramFileName("java"));
    if (!IsRunnableFile(program)) {
        return std::nullopt;
    }
    return JavaRuntime{program, trimmed, std::move(foundBy)};
}

std::optional<JavaRuntime> FindJava(const std::string& toolRoot) {
    for (auto find : {JavaFromJavaHome, JavaOnSearchPath, JavaFromRegistry, JavaInProgramFiles}) {
        if (std::optional<JavaRuntime> java = find()) {
            return java;
        }
    }
    return JavaInToolRoot(toolRoot);
}

bool NewerVersionFirst(std::string_view a, std::string_view b) {
    const std::vector<std::uint64_t> numbersA = NumbersIn(a);
    const std::vector<std::uint64_t> numbersB = NumbersIn(b);
    if (numbersA != numbersB) {
        return numbersA > numbersB;
    }
    return a < b;
}

std::string SearchPathWithEntryFirst(std::string_view path, std::string_view entry,
                                     const std::vector<std::string>& sameAs) {
    std::vector<std::string> known = {FoldedEntry(entry)};
    for (const std::string& other : sameAs) {
        known.push_back(FoldedEntry(other));
    }
    std::string_view rest = path;
    while (!rest.empty()) {
        const std::size_t end = rest.find(';');
        const std::string folded = FoldedEntry(rest.substr(0, end));
        if (std::find(known.begin(), known.end(), folded) != known.end()) {
            return std::string(path);
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    if (path.empty()) {
        return std::string(entry);
    }
    return std::string(entry) + ";" + std::string(path);
}

} // namespace tandrel::kit
