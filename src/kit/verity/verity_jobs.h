// Pieces shared by the hash tree and FEC writers: checks of where their
// ranges lie in the image, and work spread over every core.
#pragma once

#include "io/file.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace tandrel::kit {

// Fails unless [offset, offset + size) lies inside a file of `fileSize`
// bytes; `what` names the range.
void RequireInsideImage(std::uint64_t fileSize, std::uint64_t offset, std::uint64_t size,
                        const std::string& what);

// Fails when the two ranges share a byte.
void RequireApart(std::uint64_t offsetA, std::uint64_t sizeA, std::uint64_t offsetB,
                  std::uint64_t sizeB, const std::string& what);

// Writes `bytes` at `offset` of `image`, counted for the free-space watch
// (io/volume.h) one thread at a time; the writes themselves run side by side.
void WriteCounted(File& image, std::uint64_t offset, std::span<const std::uint8_t> bytes);

inline std::uint64_t DivideRoundingUp(std::uint64_t value, std::uint64_t by) {
    return value / by + (value % by != 0 ? 1 : 0);
}

// Runs jobs 0 to count - 1 on every core: each thread gets its own runner
// from `makeRunner` (its own buffers) and takes the next job until none is
// left. The first exception stops the rest and is thrown here, after every
// thread has ended; so is a stop request.
using JobRunner = std::function<void(std::uint64_t job)>;
void RunJobsOnAllCores(std::uint64_t count, const std::function<JobRunner()>& makeRunner);

} // namespace tandrel::kit
