/*
 * Measures the space on an output's volume and guards writes against it. SpaceOfVolume walks up to
 * the nearest existing folder and asks either the test simulation or the platform. RequireSpace
 * and RequireSizeFits check before work starts. While writing, CountWrittenBytes feeds the
 * innermost SpaceWatch in a chain kept through innermostWatch. Watches must be dropped in the
 * reverse order they were made, since each destructor restores the one it replaced.
 */
#include "io/volume.h"

#include "console/console.h"
#include "console/progress.h"
#include "core/halt.h"
#include "io/file.h"
#include "io/path.h"

#include <limits>

namespace tandrel::kit {
namespace {

// Writing stops when less than this is left.
constexpr std::uint64_t kLowSpace = kSpaceReserve / 2;

// A function-local static, so it exists on first use from any caller; an empty function means the
// system is asked.
VolumeSimulation& Simulation() {
    static VolumeSimulation simulation;
    return simulation;
}

// Set and reset by the thread that does the work, read by its workers too.
SpaceWatch* innermostWatch = nullptr;

std::string NearestFolder(const std::string& path) {
    std::string folder = path;
    // Stops at a root, where ParentPath returns the same string; that root is returned even when
    // it does not exist.
    while (PathKind(folder) != EntryKind::Directory) {
        std::string parent = ParentPath(folder);
        if (parent == folder) {
            break;
        }
        folder = std::move(parent);
    }
    return folder;
}

void ThrowIfLargerThanVolume(const std::string& output, std::uint64_t fileSize,
                             const VolumeSpace& space) {
    if (fileSize > space.capacity) {
        throw Halted("无法写入 " + output + "：它的大小 " + FormatSize(fileSize) +
                     " 超过了所在磁盘的总容量 " + FormatSize(space.capacity) + "。");
    }
}

} // namespace

VolumeSpace SpaceOfVolume(const std::string& path) {
    const std::string folder = NearestFolder(path);
    if (Simulation()) {
        return Simulation()(folder);
    }
    constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
    return SystemVolumeSpace(folder).value_or(VolumeSpace{kUnlimited, kUnlimited});
}

void SimulateVolume(VolumeSimulation simulated) {
    Simulation() = std::move(simulated);
}

void RequireSpace(const std::string& output, std::uint64_t bytes, std::uint64_t fileSize) {
    const VolumeSpace space = SpaceOfVolume(output);
    ThrowIfLargerThanVolume(output, fileSize, space);
    // Written as two tests so available minus bytes never wraps. With 100 MiB free and 40 MiB to
    // write, 60 MiB would be left, which is under the 64 MiB reserve, so it refuses.
    if (bytes > space.available || space.available - bytes < kSpaceReserve) {
        throw Halted("磁盘空间不足：写入 " + output + " 需要 " + FormatSize(bytes) +
                     "，所在磁盘可用 " + FormatSize(space.available) + "（还要留出 " +
                     FormatSize(kSpaceReserve) + " 余量）。");
    }
}

void RequireSizeFits(const std::string& output, std::uint64_t fileSize) {
    ThrowIfLargerThanVolume(output, fileSize, SpaceOfVolume(output));
}

SpaceWatch::SpaceWatch(std::string output) : output_(std::move(output)), outer_(innermostWatch) {
    innermostWatch = this;
}

SpaceWatch::~SpaceWatch() {
    innermostWatch = outer_;
}

void SpaceWatch::Count(std::uint64_t bytes) {
    // fetch_add returns the old total, so adding bytes gives the new one. For example, 3 MiB then
    // 6 MiB reaches 9 MiB, past the 8 MiB interval, so the space is asked for again.
    if (sinceCheck_.fetch_add(bytes) + bytes < kSpaceCheckInterval) {
        return;
    }
    sinceCheck_ = 0;
    const VolumeSpace space = SpaceOfVolume(output_);
    if (space.available < kLowSpace) {
        throw Halted("磁盘空间不足：" + output_ + " 所在磁盘只剩 " + FormatSize(space.available) +
                     "，已停止写入（至少要留出 " + FormatSize(kLowSpace) +
                     "），未完成的输出已删除。");
    }
}

void CountWrittenBytes(std::uint64_t bytes) {
    ThrowIfStopRequested();
    if (innermostWatch != nullptr) {
        innermostWatch->Count(bytes);
    }
}

} // namespace tandrel::kit
