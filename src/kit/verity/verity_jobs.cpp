/*
 * Checks that byte ranges fit inside an image and do not overlap, counts bytes under one shared
 * lock before each positioned write, and spreads numbered jobs over threads. RunJobsOnAllCores
 * makes every runner first, starts one thread fewer than it needs and does the remaining share of
 * work on the calling thread. All of these take job numbers from one JobQueue under its mutex.
 * Only the first exception is kept, and once one is kept no further job is handed out. Every
 * thread is joined before that exception is rethrown.
 */
#include "verity/verity_jobs.h"

#include "console/console.h"
#include "core/failure.h"
#include "core/threads.h"
#include "io/volume.h"

#include <algorithm>
#include <exception>
#include <vector>

namespace tandrel::kit {

void RequireInsideImage(std::uint64_t fileSize, std::uint64_t offset, std::uint64_t size,
                        const std::string& what) {
    // Testing size against fileSize - offset, and only once offset <= fileSize is known, means
    // offset + size is never computed and cannot wrap. For example, fileSize 100, offset 90 and
    // size 20 fail because 20 > 10.
    if (offset > fileSize || size > fileSize - offset) {
        throw Failure(what + "（偏移 " + std::to_string(offset) + "，大小 " + std::to_string(size) +
                      "）超出了镜像的大小 " + std::to_string(fileSize));
    }
}

// Half-open ranges overlap when each one starts before the other ends, and an empty range overlaps
// nothing. For example, [0,10) and [10,20) pass.
void RequireApart(std::uint64_t offsetA, std::uint64_t sizeA, std::uint64_t offsetB,
                  std::uint64_t sizeB, const std::string& what) {
    // Both ranges lie inside the image, so their ends do not overflow.
    if (sizeA > 0 && sizeB > 0 && offsetA < offsetB + sizeB && offsetB < offsetA + sizeA) {
        throw Failure(what);
    }
}

void WriteCounted(File& image, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // A function-local static, so every caller on every thread shares this one mutex; the lock is
    // released before WriteAt runs.
    static Mutex counting;
    {
        const Locked hold(counting);
        CountWrittenBytes(bytes.size());
    }
    image.WriteAt(offset, bytes);
}

namespace {

// The queue of jobs and the first failure, shared by the threads.
class JobQueue {
  public:
    explicit JobQueue(std::uint64_t count) : count_(count) {}

    void Work(const JobRunner& run) {
        for (std::uint64_t job = 0; Take(job);) {
            try {
                // Checked before each job, so a stop request is caught and kept like any job's
                // exception, which also ends the handing out of jobs.
                ThrowIfStopRequested();
                run(job);
            } catch (...) {
                Fail(std::current_exception());
            }
        }
    }

    void RethrowFailure() const {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

  private:
    bool Take(std::uint64_t& job) {
        Locked hold(mutex_);
        // After a failure, threads still running a job finish it, but no new job is handed out.
        if (failure_ || next_ == count_) {
            return false;
        }
        job = next_++;
        return true;
    }

    void Fail(std::exception_ptr failure) {
        Locked hold(mutex_);
        if (!failure_) {
            failure_ = std::move(failure);
        }
    }

    std::uint64_t count_;
    std::uint64_t next_ = 0;
    std::exception_ptr failure_;
    Mutex mutex_;
};

} // namespace

void RunJobsOnAllCores(std::uint64_t count, const std::function<JobRunner()>& makeRunner) {
    JobQueue queue(count);
    // There are never more threads than jobs; with count 0 no runner is made and no job runs.
    const std::uint64_t threadCount = std::min<std::uint64_t>(ProcessorCount(), count);
    std::vector<JobRunner> runners;
    for (std::uint64_t i = 0; i < threadCount; ++i) {
        runners.push_back(makeRunner());
    }
    std::vector<Thread> threads;
    for (std::uint64_t i = 1; i < threadCount; ++i) {
        // Each thread captures its runner by reference, which holds because `runners` is not
        // resized after this point.
        threads.emplace_back([&queue, &runner = runners[i]] { queue.Work(runner); });
    }
    if (threadCount > 0) {
        queue.Work(runners[0]);
    }
    for (Thread& thread : threads) {
        thread.Join();
    }
    // Reached only after every thread has been joined, so no job is still running when the failure
    // is rethrown.
    queue.RethrowFailure();
}

} // namespace tandrel::kit
