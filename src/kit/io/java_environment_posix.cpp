#include "io/java_environment.h"

#include "core/failure.h"

namespace tandrel::kit {

std::vector<RegisteredJava> RegisteredJavaHomes() {
    return {};
}

bool HasUserEnvironment() {
    return false;
}

std::optional<std::string> UserEnvironmentValue(const std::string&) {
    return std::nullopt;
}

void SetUserEnvironmentValue(const std::string& name, const std::string&, bool) {
    throw Failure("这个系统没有用户环境变量的存储；请在 shell 配置文件中设置 " + name);
}

void AnnounceEnvironmentChange() {}

} // namespace tandrel::kit
