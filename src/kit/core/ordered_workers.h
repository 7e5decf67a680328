// Jobs handed to worker threads in an order, each done whole by one worker:
// the order is kept where it shows, in failures. At most a fixed number of
// jobs wait at once. When jobs fail, the work ends with the failure of the
// first of them in the order, as if they had run one after another: later
// jobs are dropped or ended, earlier ones still finish (and may fail first).
#pragma once

#include "core/threads.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <vector>

namespace tandrel::kit {

class OrderedWorkers {
  public:
    // A job, given the number of the worker that runs it (below the count of
    // threads): each worker may keep a reader of its own.
    using Job = std::function<void(unsigned worker)>;
    // Receives, on the thread that hands out the jobs, the amount the jobs
    // counted since the last call (for a progress line).
    using Advance = std::function<void(std::uint64_t)>;

    OrderedWorkers(unsigned threads, std::size_t queueLimit);
    OrderedWorkers(const OrderedWorkers&) = delete;
    OrderedWorkers& operator=(const OrderedWorkers&) = delete;
    // Ends the workers, whatever they were doing.
    ~OrderedWorkers();

    unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }

    // Queues `job` after the others, waiting while the queue is full; throws
    // the first failure once a job failed.
    void Submit(Job job, const Advance& advance);
    // Waits for every job; throws the first failure.
    void Finish(const Advance& advance);
    // After the work that hands out the jobs failed with `failure`: waits for
    // the jobs handed out before it and throws the first failure among them,
    // else `failure`.
    [[noreturn]] void Abandon(std::exception_ptr failure);

    // From inside a job: counts `amount` done; ends the job when it is no
    // longer wanted (an earlier job failed, or the workers are ending).
    void Count(unsigned worker, std::uint64_t amount);

  private:
    struct Queued {
        std::uint64_t order = 0;
        Job job;
    };

    void End();
    void Work(unsigned worker);
    // Waits, with the mutex held, until `ready` holds, passing what the jobs
    // count meanwhile to `advance` (when given) with the mutex released.
    void WaitLocked(const std::function<bool()>& ready, const Advance* advance);
    bool Idle() const;
    // With the mutex held, after a failure: waits for the jobs still running.
    [[noreturn]] void ThrowFailureLocked();

    // Wakes the thread handing out jobs when it waits and what it waits for
    // may have come: room in the queue, the end of the jobs, a failure, or
    // enough counted. Called with the mutex held.
    void WakeHanderLocked(bool mayBeReady);

    const std::size_t queueLimit_;
    Mutex mutex_;
    Condition jobQueued_;   // workers wait on it for a job
    Condition handerWakes_; // the thread handing out jobs waits on it
    unsigned idleWorkers_ = 0;
    bool handerWaits_ = false;
    std::deque<Queued> queue_;
    std::vector<std::uint64_t> running_; // by worker: the order of its job
    std::uint64_t nextOrder_ = 0;
    std::uint64_t failedOrder_;
    std::exception_ptr failure_;
    std::uint64_t counted_ = 0; // not yet passed to an Advance
    bool ending_ = false;
    std::vector<Thread> threads_; // last: they stop before the rest goes
};

} // namespace tandrel::kit
