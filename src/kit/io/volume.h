// The volumes outputs go to: their free space, asked of the system (statvfs,
// GetDiskFreeSpaceExW), compared with what a job will write before it starts
// and watched while it writes. Tests simulate a volume in-process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tandrel::kit {

struct VolumeSpace {
    std::uint64_t available = 0; // bytes this process may still write there
    std::uint64_t capacity = 0;  // bytes the volume holds in all
};

// The space of the volume that holds `path`: the path itself when it is a
// folder, else its nearest existing folder (an output need not exist yet).
// Where the system cannot tell, there is no limit.
VolumeSpace SpaceOfVolume(const std::string& path);

// Tests: while set, SpaceOfVolume asks `simulated` (with the folder it found)
// instead of the system; an empty function asks the system again.
using VolumeSimulation = std::function<VolumeSpace(const std::string& folder)>;
void SimulateVolume(VolumeSimulation simulated);

// Free space kept for the system: work that would leave less is refused
// before it starts, and writing stops when less than half of it is left.
inline constexpr std::uint64_t kSpaceReserve = std::uint64_t{64} << 20;
// How many bytes are written between two questions about the free space.
inline constexpr std::uint64_t kSpaceCheckInterval = std::uint64_t{8} << 20;

// Refuses, before anything is written, work that will write `bytes` (what
// really takes space: holes take none) onto the volume of `output` and make a
// file of `fileSize` bytes there (holes included): a Halted failure that says
// what is needed and what is there, in readable sizes.
void RequireSpace(const std::string& output, std::uint64_t bytes, std::uint64_t fileSize = 0);
// Refuses a file of `fileSize` bytes (holes included) larger than the whole
// volume of `output`.
void RequireSizeFits(const std::string& output, std::uint64_t fileSize);

// While one lives, the bytes CountWrittenBytes counts are watched against the
// free space of `output`'s volume: every kSpaceCheckInterval bytes the space
// is asked for again, and the work ends with a Halted failure when less than
// half the reserve is left. Watches nest; the innermost one counts, for the
// thread that made it and the workers it starts.
class SpaceWatch {
  public:
    explicit SpaceWatch(std::string output);
    ~SpaceWatch();
    SpaceWatch(const SpaceWatch&) = delete;
    SpaceWatch& operator=(const SpaceWatch&) = delete;

    void Count(std::uint64_t bytes);

  private:
    std::string output_;
    std::atomic<std::uint64_t> sinceCheck_ = 0;
    SpaceWatch* outer_;
};

// Counts `bytes` about to be written to an output, for the innermost
// SpaceWatch; reads the stop flag every time (ThrowIfStopRequested).
void CountWrittenBytes(std::uint64_t bytes);

// Platform side: what the system says of the volume that holds `folder`, an
// existing folder; nothing when it cannot tell.
std::optional<VolumeSpace> SystemVolumeSpace(const std::string& folder);

} // namespace tandrel::kit
