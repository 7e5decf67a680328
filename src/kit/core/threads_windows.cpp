/*
 * Implements the same Mutex, Condition and Thread with a Win32 SRW lock used only in exclusive
 * mode, a Win32 condition variable, and CreateThread. Each is kept in a heap-held State.
 */
#include "core/threads.h"

#include "core/failure.h"

#include <windows.h>

namespace tandrel::kit {

struct Mutex::State {
    SRWLOCK lock = SRWLOCK_INIT;
};

Mutex::Mutex() : state_(std::make_unique<State>()) {}
Mutex::~Mutex() = default;
void Mutex::Lock() {
    AcquireSRWLockExclusive(&state_->lock);
}
void Mutex::Unlock() {
    ReleaseSRWLockExclusive(&state_->lock);
}

struct Condition::State {
    CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
};

Condition::Condition() : state_(std::make_unique<State>()) {}
Condition::~Condition() = default;

void Condition::Wait(Mutex& mutex, const std::function<bool()>& ready) {
    // The loop checks `ready` again after every wake-up, including spurious ones. Flag 0 means the
    // lock is reacquired exclusively, matching Lock.
    while (!ready()) {
        SleepConditionVariableSRW(&state_->condition, &mutex.state_->lock, INFINITE, 0);
    }
}

void Condition::NotifyAll() {
    WakeAllConditionVariable(&state_->condition);
}

void Condition::NotifyOne() {
    WakeConditionVariable(&state_->condition);
}

struct Thread::State {
    std::function<void()> work;
    HANDLE handle = nullptr;
};

namespace {

// Receives the address of the `work` stored in State. State lives on the heap, so this address
// stays valid when the Thread object is moved.
DWORD WINAPI RunWork(void* state) {
    static_cast<std::function<void()>*>(state)->operator()();
    return 0;
}

} // namespace

Thread::Thread(std::function<void()> work) : state_(std::make_unique<State>()) {
    state_->work = std::move(work);
    state_->handle = CreateThread(nullptr, 0, RunWork, &state_->work, 0, nullptr);
    // CreateThread returns null when it fails, and this is reported as a Failure.
    if (state_->handle == nullptr) {
        throw Failure("无法创建工作线程");
    }
}

Thread::~Thread() {
    // Join sets `handle` to null, so a Thread that was already joined, or was moved from, is not
    // waited on again.
    if (state_ && state_->handle != nullptr) {
        Join();
    }
}

Thread::Thread(Thread&&) noexcept = default;

void Thread::Join() {
    WaitForSingleObject(state_->handle, INFINITE);
    CloseHandle(state_->handle);
    state_->handle = nullptr;
}

unsigned ProcessorCount() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    // Reports 1 if the system reports zero processors.
    return info.dwNumberOfProcessors == 0 ? 1 : info.dwNumberOfProcessors;
}

} // namespace tandrel::kit
