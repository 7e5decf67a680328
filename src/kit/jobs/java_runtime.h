// Finding a Java runtime: for the apktool jobs, which run apktool.jar with
// it, and for the Java installer job, which makes it the user's Java.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::kit {

struct JavaRuntime {
    std::string program; // the java program to run
    std::string home;    // the folder holding bin/java; empty when it is not known
    std::string foundBy; // where it was found, for the console
};

// The first Java found in JAVA_HOME, on PATH, in the registry keys of Java
// installers, in the vendors' usual install folders (newest version first),
// and last in the tool root's bin/java (a JDK unpacked there); nothing when
// there is none.
std::optional<JavaRuntime> FindJava(const std::string& toolRoot);

// The Java in `home` (home/bin/java), when it is there.
std::optional<JavaRuntime> JavaInHome(const std::string& home, std::string foundBy);

// Version order, newest first: names compare by the numbers in them
// ("jdk-21.0.1" before "jdk-17.0.9", "17.0.10" before "17.0.9"), then by name.
bool NewerVersionFirst(std::string_view a, std::string_view b);

// A Windows PATH value (folders joined by ';') with `entry` put first,
// unless the value already holds it or one of `sameAs` (letter case and
// trailing backslashes aside): then it is returned unchanged.
std::string SearchPathWithEntryFirst(std::string_view path, std::string_view entry,
                                     const std::vector<std::string>& sameAs);

} // namespace tandrel::kit
