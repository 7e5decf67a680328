/*
 * Maps Mutex, Condition and Thread onto std::mutex, std::condition_variable and std::thread, each
 * kept in a heap-held State that threads.h only declares.
 */
#include "core/threads.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tandrel::kit {

struct Mutex::State {
    std::mutex mutex;
};

Mutex::Mutex() : state_(std::make_unique<State>()) {}
Mutex::~Mutex() = default;
void Mutex::Lock() {
    state_->mutex.lock();
}
void Mutex::Unlock() {
    state_->mutex.unlock();
}

struct Condition::State {
    std::condition_variable condition;
};

Condition::Condition() : state_(std::make_unique<State>()) {}
Condition::~Condition() = default;

void Condition::Wait(Mutex& mutex, const std::function<bool()>& ready) {
    // adopt_lock wraps the mutex the caller already holds without locking it again. wait checks
    // `ready` first, then unlocks and relocks around each sleep. release stops the unique_lock
    // from unlocking on return.
    std::unique_lock lock(mutex.state_->mutex, std::adopt_lock);
    state_->condition.wait(lock, ready);
    lock.release(); // the caller still holds it
}

void Condition::NotifyAll() {
    state_->condition.notify_all();
}

void Condition::NotifyOne() {
    state_->condition.notify_one();
}

struct Thread::State {
    std::thread thread;
};

Thread::Thread(std::function<void()> work)
    : state_(std::make_unique<State>(State{std::thread(std::move(work))})) {}
Thread::~Thread() {
    // A moved-from Thread has no state, and a joined thread is no longer joinable, so only a
    // thread that was never joined is joined here.
    if (state_ && state_->thread.joinable()) {
        state_->thread.join();
    }
}
Thread::Thread(Thread&&) noexcept = default;

void Thread::Join() {
    state_->thread.join();
}

unsigned ProcessorCount() {
    // hardware_concurrency returns 0 when the count is unknown.
    const unsigned count = std::thread::hardware_concurrency();
    return count == 0 ? 1 : count;
}

} // namespace tandrel::kit
