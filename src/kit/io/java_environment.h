// What Java installers record about themselves, and the user's own
// environment variables: both live in the Windows registry; other systems
// have neither (their shell profiles set the environment).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tandrel::kit {

struct RegisteredJava {
    std::string home;    // the Java home folder, as registered
    std::string version; // the key it was found under ("17.0.9.9", "zulu-17")
};

// Java homes that the installers of common vendors registered (machine and
// user keys, 64- and 32-bit views), in no particular order.
std::vector<RegisteredJava> RegisteredJavaHomes();

// Whether this system keeps environment variables for the user that new
// programs start with (HKCU\Environment).
bool HasUserEnvironment();
// A variable of the user's environment as stored, %NAME% references left as
// they are; nothing when it is unset.
std::optional<std::string> UserEnvironmentValue(const std::string& name);
// Stores a variable of the user's environment; an `expandable` one may hold
// %NAME% references. Throws a Failure when it cannot be stored.
void SetUserEnvironmentValue(const std::string& name, const std::string& value, bool expandable);
// Tells running programs (Explorer, new consoles) that the user's
// environment changed.
void AnnounceEnvironmentChange();

} // namespace tandrel::kit
