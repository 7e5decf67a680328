/*
 * Runs numbered jobs on a fixed set of threads, fed by one handing thread through a deque guarded
 * by a single mutex. Submit gives each job the next order number, and workers take jobs from the
 * front and record that number in `running_`. When a job fails, only the failure with the lowest
 * order is kept, and the jobs still queued are cleared. Count, called from inside a job, adds to
 * the progress total and throws Dropped to end a job that comes after the failure. The handing
 * thread waits in WaitLocked, passing progress to its Advance with the mutex released, until there
 * is room, all jobs are done or a job has failed.
 */
#include "core/ordered_workers.h"

#include <utility>

namespace tandrel::kit {
namespace {

// Every real order is below this value. As the starting `failedOrder_` it means nothing has
// failed, so the test in Count drops nothing until a failure lowers it.
constexpr std::uint64_t kNoJob = UINT64_MAX;
// What the jobs count before the thread handing them out is woken to pass
// it on.
constexpr std::uint64_t kNoticeAmount = std::uint64_t{1} << 20;

// Thrown inside a job that is no longer wanted.
struct Dropped {};

} // namespace

OrderedWorkers::OrderedWorkers(unsigned threads, std::size_t queueLimit)
    : queueLimit_(queueLimit), running_(threads, kNoJob), failedOrder_(kNoJob) {
    // The destructor does not run when a constructor throws, so the threads already started are
    // ended and joined here before rethrowing.
    try {
        for (unsigned worker = 0; worker < threads; ++worker) {
            threads_.emplace_back([this, worker] { Work(worker); });
        }
    } catch (...) {
        End();
        throw;
    }
}

OrderedWorkers::~OrderedWorkers() {
    End();
}

// Workers blocked for a job see `ending_` and return. A worker in the middle of a job finishes it,
// or is dropped at its next Count, before it checks the flag.
void OrderedWorkers::End() {
    {
        const Locked lock(mutex_);
        ending_ = true;
    }
    jobQueued_.NotifyAll();
    handerWakes_.NotifyAll();
    for (Thread& thread : threads_) {
        thread.Join();
    }
    threads_.clear();
}

void OrderedWorkers::WakeHanderLocked(bool mayBeReady) {
    if (handerWaits_ && mayBeReady) {
        handerWakes_.NotifyAll();
    }
}

void OrderedWorkers::Work(unsigned worker) {
    while (true) {
        Queued next;
        {
            const Locked lock(mutex_);
            ++idleWorkers_;
            // `idleWorkers_` counts the workers blocked here, so Submit only signals when a worker
            // can take the job at once.
            jobQueued_.Wait(mutex_, [this] { return ending_ || !queue_.empty(); });
            --idleWorkers_;
            if (ending_) {
                return;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
            running_[worker] = next.order;
            // The test matches only when the queue falls to exactly half the limit, which is what
            // a full Submit waits for. With a limit of 8, the handing thread is woken once, when 4
            // jobs remain.
            WakeHanderLocked(queue_.size() == queueLimit_ / 2);
        }
        std::exception_ptr failure;
        try {
            next.job(worker);
        } catch (const Dropped&) {
        } catch (...) {
            failure = std::current_exception();
        }
        // The job and its captures are destroyed before `running_` shows the worker as free.
        // Finish and Abandon wait for that, so nothing a job captured outlives them.
        next.job = nullptr;
        const Locked lock(mutex_);
        running_[worker] = kNoJob;
        // A failure replaces the kept one only if its job came earlier. If job 7 failed first and
        // job 3 fails later, job 3's failure is kept. Queued jobs all come after the running ones,
        // so clearing the queue removes only later work.
        if (failure && next.order < failedOrder_) {
            failedOrder_ = next.order;
            failure_ = failure;
            queue_.clear(); // all of them after this job
        }
        WakeHanderLocked(failure_ || queue_.empty());
    }
}

// A job whose order equals `failedOrder_` is not dropped; only later ones are. The handing thread
// is woken only when the total crosses kNoticeAmount. For example, 1,000,000 plus 100,000 crosses
// 1,048,576.
void OrderedWorkers::Count(unsigned worker, std::uint64_t amount) {
    const Locked lock(mutex_);
    if (ending_ || running_[worker] > failedOrder_) {
        throw Dropped();
    }
    WakeHanderLocked(counted_ < kNoticeAmount && counted_ + amount >= kNoticeAmount);
    counted_ += amount;
}

bool OrderedWorkers::Idle() const {
    for (const std::uint64_t order : running_) {
        if (order != kNoJob) {
            return false;
        }
    }
    return true;
}

// The wait ends when `ready` holds or enough has been counted. The counted amount goes to
// `advance` with the mutex released, so a slow progress line does not hold up the workers. If
// `advance` throws, the mutex is locked again first, so the caller's Locked has a held mutex to
// release.
void OrderedWorkers::WaitLocked(const std::function<bool()>& ready, const Advance* advance) {
    while (true) {
        handerWaits_ = true;
        handerWakes_.Wait(
            mutex_, [&] { return ready() || (advance != nullptr && counted_ >= kNoticeAmount); });
        handerWaits_ = false;
        if (advance == nullptr || counted_ == 0) {
            return;
        }
        // Once ready, what is counted while the mutex is released waits for
        // the next call (none comes after Finish: nothing runs then).
        const bool wasReady = ready();
        // Resetting the total to zero lets the next crossing of kNoticeAmount wake the handing
        // thread again.
        const std::uint64_t amount = std::exchange(counted_, 0);
        mutex_.Unlock();
        try {
            (*advance)(amount);
        } catch (...) {
            mutex_.Lock();
            throw;
        }
        mutex_.Lock();
        if (wasReady) {
            return;
        }
    }
}

// Waits until no job is running before rethrowing. Earlier jobs still running may fail and lower
// `failure_`, so `failure_` is read only after that wait.
void OrderedWorkers::ThrowFailureLocked() {
    handerWaits_ = true;
    handerWakes_.Wait(mutex_, [this] { return Idle(); });
    handerWaits_ = false;
    std::rethrow_exception(failure_);
}

// Waits only when the queue is full, and then until it is half empty.
void OrderedWorkers::Submit(Job job, const Advance& advance) {
    {
        const Locked lock(mutex_);
        if (queue_.size() >= queueLimit_) {
            // Half empty before the next job goes in: fewer wake-ups.
            WaitLocked([this] { return failure_ || queue_.size() <= queueLimit_ / 2; }, &advance);
        }
        if (failure_) {
            ThrowFailureLocked();
        }
        queue_.push_back({nextOrder_++, std::move(job)});
        if (idleWorkers_ > 0) {
            jobQueued_.NotifyOne();
        }
    }
}

void OrderedWorkers::Finish(const Advance& advance) {
    const Locked lock(mutex_);
    WaitLocked([this] { return failure_ || (queue_.empty() && Idle()); }, &advance);
    if (failure_) {
        ThrowFailureLocked();
    }
}

// Waits without an Advance, so counts simply build up. A job's failure comes before `failure` in
// the order and is preferred to it.
void OrderedWorkers::Abandon(std::exception_ptr failure) {
    const Locked lock(mutex_);
    WaitLocked([this] { return (failure_ || queue_.empty()) && Idle(); }, nullptr);
    std::rethrow_exception(failure_ ? failure_ : failure);
}

} // namespace tandrel::kit
