// Running out of memory on request: while a FailingAllocations is alive, the
// allocations it matches throw std::bad_alloc, as they would in a full
// address space. The test executable replaces operator new for this.
#pragma once

#include <windows.h>

#include <cstddef>

namespace tandrel::testing {

struct AllocationFailure {
    DWORD thread = 0;             // only allocations on this thread fail; 0: on every thread
    std::size_t succeedFirst = 0; // this many matching allocations still succeed first
    std::size_t smallest = 0;     // smaller allocations always succeed
};

class FailingAllocations {
  public:
    explicit FailingAllocations(const AllocationFailure& failure);
    ~FailingAllocations(); // allocations succeed again
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

    // How many allocations have failed so far.
    int Failed() const;
};

} // namespace tandrel::testing
