// Worker threads with a lock and a wake-up, on every platform the kit is
// built for (MinGW's standard library has no std::thread, std::mutex or
// std::condition_variable in its Win32 thread model).
#pragma once

#include <functional>
#include <memory>

namespace tandrel::kit {

class Mutex {
  public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock();
    void Unlock();

  private:
    friend class Condition;
    struct State;
    std::unique_ptr<State> state_;
};

// Holds a Mutex for a scope.
class Locked {
  public:
    explicit Locked(Mutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~Locked() { mutex_.Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

  private:
    Mutex& mutex_;
};

class Condition {
  public:
    Condition();
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // Waits, the mutex (held by the caller) released meanwhile, until
    // `ready` holds.
    void Wait(Mutex& mutex, const std::function<bool()>& ready);
    void NotifyAll();
    // Wakes one waiting thread, if any.
    void NotifyOne();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// A thread running `work`; Join waits for it to end. `work` must not throw.
class Thread {
  public:
    explicit Thread(std::function<void()> work);
    ~Thread();
    Thread(Thread&&) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    Thread& operator=(Thread&&) = delete;

    void Join();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// How many threads run at once on this machine, at least 1.
unsigned ProcessorCount();

} // namespace tandrel::kit
