// Every program the panel starts is a job of the tool kit, so no button of a
// release starts a program that only says it does not know its job.
#include "jobs/job_names.h"
#include "shell/tool_kit.h"

#include <gtest/gtest.h>

#include <string>

namespace tandrel {
namespace {

TEST(ToolKit, EveryProgramPathRunsAJob) {
    for (const std::string_view program : toolkit::kPrograms) {
        const std::string_view file = program.substr(program.find_last_of('\\') + 1);
        ASSERT_TRUE(file.ends_with(".exe")) << program;
        EXPECT_TRUE(kit::HasJob(file.substr(0, file.size() - 4))) << program;
    }
}

} // namespace
} // namespace tandrel
