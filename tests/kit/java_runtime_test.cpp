// Command-line quoting for programs the jobs start, the user's Path edit and
// the version order used to pick a Java.
#include "io/process.h"
#include "jobs/java_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tandrel::kit {
namespace {

TEST(QuotedArgument, GivesWhatTheCRuntimeParsesBack) {
    const struct {
        const char* argument;
        const char* quoted;
    } rows[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"with space", "\"with space\""},
        {"tab\there", "\"tab\there\""},
        {"C:\\dir\\file.apk", "C:\\dir\\file.apk"},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"中文 名.apk", "\"中文 名.apk\""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(QuotedArgument(row.argument), row.quoted) << row.argument;
    }
    EXPECT_EQ(CommandLineText("C:\\Program Files\\Java\\bin\\java.exe", {"-jar", "x y.jar", "d"}),
              "\"C:\\Program Files\\Java\\bin\\java.exe\" -jar \"x y.jar\" d");
}

TEST(SearchPathWithEntryFirst, AddsTheEntryOnce) {
    const std::vector<std::string> same = {"C:\\jdk\\bin"};
    const struct {
        const char* path;
        const char* expected;
    } rows[] = {
        {"", "%JAVA_HOME%\\bin"},
        {"C:\\tools", "%JAVA_HOME%\\bin;C:\\tools"},
        {"C:\\tools;%SystemRoot%", "%JAVA_HOME%\\bin;C:\\tools;%SystemRoot%"},
        {"C:\\tools;%java_home%\\BIN\\", "C:\\tools;%java_home%\\BIN\\"},
        {"%JAVA_HOME%\\bin", "%JAVA_HOME%\\bin"},
        {"C:\\JDK\\bin;C:\\tools", "C:\\JDK\\bin;C:\\tools"},
        {"C:\\jdk\\bin2;;C:\\tools", "%JAVA_HOME%\\bin;C:\\jdk\\bin2;;C:\\tools"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(SearchPathWithEntryFirst(row.path, "%JAVA_HOME%\\bin", same), row.expected)
            << row.path;
    }
}

TEST(NewerVersionFirst, OrdersByTheNumbersInNames) {
    std::vector<std::string> names = {
        "jdk-17.0.9",  "jdk1.8.0_392", "jdk-17.0.10", "zulu-21",
        "jdk-11.0.21", "java",         "jdk-21.0.1",  "jdk-99999999999999999999999"};
    std::sort(names.begin(), names.end(), NewerVersionFirst);
    const std::vector<std::string> expected = {"jdk-99999999999999999999999",
                                               "jdk-21.0.1",
                                               "zulu-21",
                                               "jdk-17.0.10",
                                               "jdk-17.0.9",
                                               "jdk-11.0.21",
                                               "jdk1.8.0_392",
                                               "java"};
    EXPECT_EQ(names, expected);
}

} // namespace
} // namespace tandrel::kit
