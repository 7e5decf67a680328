// The file_contexts.bin reader on arbitrary files: no sanitizer finding, and
// every rule it gives back reads again from its text line as the same rule.
#include "core/failure.h"
#include "fuzz_support.h"
#include "io/file.h"
#include "selinux/file_contexts.h"
#include "selinux/file_contexts_bin.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void RequireSameRule(const tandrel::kit::FileContextRule& rule) {
    const std::vector<tandrel::kit::FileContextRule> again =
        tandrel::kit::ParseFileContexts(tandrel::kit::FileContextsLine(rule));
    Require(again.size() == 1);
    Require(again[0].regex == rule.regex && again[0].fileType == rule.fileType &&
            again[0].context == rule.context);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tandrel::kit;
    const std::string path = fuzz::WriteInputFile("fcbin", std::span(data, size));
    try {
        File file = File::OpenRead(path);
        if (IsCompiledFileContexts(file)) {
            ReadCompiledFileContexts(file, [](FileContextRule rule) { RequireSameRule(rule); });
        }
    } catch (const Failure&) {
    }
    return 0;
}
