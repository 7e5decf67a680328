// OrderedWorkers: the failure that wins is the first in the jobs' order,
// whichever thread fails first; later jobs are dropped; a failed walk still
// waits for the jobs handed out before it; amounts reach the Advance; the
// workers end when the pool goes.
#include "core/halt.h"
#include "core/ordered_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace tandrel::kit {
namespace {

// A flag one thread raises and others wait for.
class Gate {
  public:
    void Open() {
        {
            const Locked lock(mutex_);
            open_ = true;
        }
        changed_.NotifyAll();
    }
    void Wait() {
        const Locked lock(mutex_);
        changed_.Wait(mutex_, [this] { return open_; });
    }

  private:
    Mutex mutex_;
    Condition changed_;
    bool open_ = false;
};

const OrderedWorkers::Advance kIgnore = [](std::uint64_t) {};

// Runs `action`, returning what it threw: "Halted: ...", "Failure: ..." or
// "(no failure)".
std::string Outcome(const std::function<void()>& action) {
    try {
        action();
    } catch (const Halted& halted) {
        return std::string("Halted: ") + halted.what();
    } catch (const Failure& failure) {
        return std::string("Failure: ") + failure.what();
    }
    return "(no failure)";
}

TEST(OrderedWorkers, TheFirstFailureInOrderWinsThoughItComesLast) {
    // Job 1 fails once job 2 runs; job 2 learns of it by being dropped and
    // only then lets job 0 fail: job 0's failure, the last, is the one.
    OrderedWorkers workers(3, 8);
    Gate lastStarted;
    Gate laterFailed;
    workers.Submit(
        [&](unsigned) {
            laterFailed.Wait();
            throw Halted("job 0");
        },
        kIgnore);
    workers.Submit(
        [&](unsigned) {
            lastStarted.Wait();
            throw Failure("job 1");
        },
        kIgnore);
    workers.Submit(
        [&](unsigned worker) {
            lastStarted.Open();
            try {
                while (true) {
                    workers.Count(worker, 0);
                }
            } catch (...) {
                laterFailed.Open();
                throw;
            }
        },
        kIgnore);
    EXPECT_EQ(Outcome([&] { workers.Finish(kIgnore); }), "Halted: job 0");
}

TEST(OrderedWorkers, JobsAfterAFailureNeverRun) {
    OrderedWorkers workers(1, 64);
    std::atomic<int> ran = 0;
    const std::string outcome = Outcome([&] {
        workers.Submit([](unsigned) { throw Failure("first"); }, kIgnore);
        for (int i = 0; i < 500; ++i) {
            workers.Submit([&](unsigned) { ++ran; }, kIgnore);
        }
        workers.Finish(kIgnore);
    });
    EXPECT_EQ(outcome, "Failure: first");
    EXPECT_EQ(ran, 0);
}

TEST(OrderedWorkers, AFailedWalkWaitsForTheJobsHandedOutBeforeIt) {
    for (const bool jobFails : {true, false}) {
        SCOPED_TRACE(jobFails ? "a job fails" : "no job fails");
        OrderedWorkers workers(2, 8);
        Gate walkFailed;
        std::atomic<int> finished = 0;
        workers.Submit([&](unsigned) { ++finished; }, kIgnore);
        workers.Submit(
            [&](unsigned) {
                walkFailed.Wait();
                ++finished;
                if (jobFails) {
                    throw Failure("damaged data");
                }
            },
            kIgnore);
        walkFailed.Open();
        EXPECT_EQ(
            Outcome([&] { workers.Abandon(std::make_exception_ptr(Failure("damaged walk"))); }),
            jobFails ? "Failure: damaged data" : "Failure: damaged walk");
        EXPECT_EQ(finished, 2);
    }
}

TEST(OrderedWorkers, EveryCountedAmountReachesTheAdvance) {
    OrderedWorkers workers(2, 4);
    std::uint64_t advanced = 0;
    const OrderedWorkers::Advance advance = [&](std::uint64_t amount) { advanced += amount; };
    for (int job = 0; job < 50; ++job) {
        workers.Submit(
            [&](unsigned worker) {
                for (int piece = 0; piece < 10; ++piece) {
                    workers.Count(worker, 300000);
                }
            },
            advance);
    }
    workers.Finish(advance);
    EXPECT_EQ(advanced, 50u * 10u * 300000u);
}

TEST(OrderedWorkers, GoingEndsTheJobsStillRunning) {
    std::atomic<int> ended = 0;
    Gate started;
    {
        OrderedWorkers workers(2, 8);
        for (int job = 0; job < 4; ++job) {
            workers.Submit(
                [&](unsigned worker) {
                    started.Open();
                    try {
                        while (true) {
                            workers.Count(worker, 1);
                        }
                    } catch (...) {
                        ++ended;
                        throw;
                    }
                },
                kIgnore);
        }
        started.Wait();
    }
    EXPECT_GE(ended, 1);
    EXPECT_LE(ended, 2);
}

} // namespace
} // namespace tandrel::kit
