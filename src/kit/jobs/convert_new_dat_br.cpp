// Every NAME.new.dat.br in system_files becomes NAME.new.dat beside it.
#include "convert/conversions.h"
#include "core/failure.h"
#include "io/file.h"
#include "io/path.h"
#include "jobs/job.h"

namespace tandrel::kit {

void ConvertNewDatBrJob(JobContext& job) {
    const std::string folder = SystemFilesFolder(job);
    const std::vector<std::string> names = FilesEndingIn(folder, ".new.dat.br");
    if (names.empty()) {
        job.NothingToDo("system_files 中没有 *.new.dat.br 文件。请先把刷机包里的 "
                        "NAME.new.dat.br 放进 system_files 文件夹。");
        return;
    }
    job.SayFound("分区", names);
    for (const std::string& name : names) {
        const std::string input = JoinPath(folder, name);
        const std::string output = input.substr(0, input.size() - 3); // without ".br"
        job.Out().Say("");
        try {
            RequireNoLinkBelow(folder, output);
            if (!job.MayReplace(output)) {
                continue;
            }
            const Output result = DecompressBrotliFile(input, output, job.Out());
            job.Produced(result.path, result.size);
        } catch (const Failure& failure) {
            job.Failed(input, failure.what());
        }
    }
}

} // namespace tandrel::kit
