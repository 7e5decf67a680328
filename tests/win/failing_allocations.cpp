#include "failing_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace tandrel::testing {
namespace {

std::atomic<bool> active{false};
std::atomic<DWORD> failingThread{0};
std::atomic<long long> stillSucceeding{0};
std::atomic<std::size_t> smallestFailing{0};
std::atomic<int> failed{0};

bool ShouldFail(std::size_t size) {
    if (!active.load()) {
        return false;
    }
    const DWORD thread = failingThread.load();
    if ((thread != 0 && thread != GetCurrentThreadId()) || size < smallestFailing.load()) {
        return false;
    }
    if (stillSucceeding.fetch_sub(1) > 0) {
        return false;
    }
    ++failed;
    return true;
}

} // namespace

FailingAllocations::FailingAllocations(const AllocationFailure& failure) {
    failingThread.store(failure.thread);
    stillSucceeding.store(static_cast<long long>(failure.succeedFirst));
    smallestFailing.store(failure.smallest);
    failed.store(0);
    active.store(true);
}

FailingAllocations::~FailingAllocations() {
    active.store(false);
}

int FailingAllocations::Failed() const {
    return failed.load();
}

} // namespace tandrel::testing

void* operator new(std::size_t size) {
    if (tandrel::testing::ShouldFail(size)) {
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
