/*
 * Turns an update payload into one image file per chosen partition. PayloadExtraction plans the
 * jobs and checks disk space, then sorts every operation by where its data lies in the payload. On
 * the calling thread, RunOperations starts each partition at its first scheduled operation, checks
 * and reads that operation, and hands it to OperationPool. Worker threads verify the data and
 * apply it, posting the new bytes back as Piece events, which only the calling thread writes into
 * the image. Once a partition's operations have all ended, its dm-verity data is computed and a
 * worker hashes the image before it is committed. The jobs are touched only by the calling thread;
 * the pool's queues are shared under one mutex and one condition.
 */
#include "payload/payload_extract.h"

#include "console/console.h"
#include "console/progress.h"
#include "core/digest.h"
#include "core/failure.h"
#include "core/halt.h"
#include "core/range_set.h"
#include "core/threads.h"
#include "image/block_device.h"
#include "image/raw_image.h"
#include "io/file.h"
#include "io/path.h"
#include "io/staged_output.h"
#include "io/volume.h"
#include "payload/payload_file.h"
#include "payload/payload_operations.h"
#include "records/partition_records.h"
#include "records/safe_names.h"
#include "super/super_image.h"
#include "verity/fec.h"
#include "verity/hash_tree.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <tuple>
#include <variant>

namespace tandrel::kit {
namespace {

// Partitions larger than this are refused as damage (1 PiB).
constexpr std::uint64_t kMaxPartitionSize = std::uint64_t{1} << 50;
// Operation data up to this size is read ahead into memory, to be checked
// before it is used; larger data is read twice from the payload.
constexpr std::uint64_t kReadAheadLimit = std::uint64_t{16} << 20;
// New data that may wait for the writer at once.
constexpr std::uint64_t kPendingWriteLimit = std::uint64_t{32} << 20;

// Partition names come from the payload, so they pass through EscapeRecordField before they appear
// in any message.
std::string Shown(const std::string& name) {
    return EscapeRecordField(name);
}

// Builds the tail of a hash error, giving both digests as hex.
std::string Mismatch(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> found) {
    return "SHA-256 应为 " + HexOf(expected) + "，实为 " + HexOf(found);
}

// Rounds up: 4097 bytes in 4096-byte blocks gives 1 + 1 = 2 blocks, 8192 gives exactly 2, and 0
// gives 0.
std::uint64_t CeilDiv(std::uint64_t value, std::uint64_t divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

// One operation for a worker: what it needs besides the payload.
struct OperationTask {
    // Index into PayloadExtraction::jobs_, not into the manifest.
    std::size_t job = 0;
    std::size_t number = 0; // the operation's index in its partition
    InstallOperation op;
    // Filled by ReadData when dataLength is at most kReadAheadLimit; it stays empty for operations
    // without data.
    std::vector<std::uint8_t> data; // read ahead, unless dataInPayload
    // When set, the worker reads the data through a window on the payload, once to hash it and
    // again to apply it.
    bool dataInPayload = false;
    // Points into PartitionJob::source, which Finish resets only after every operation of the
    // partition has ended.
    BlockDevice* source = nullptr; // the old partition, for one that reads it
};

// A written image for a worker to check against its recorded hash.
struct CheckTask {
    std::size_t job = 0;
    // The job's StagedOutput file, which stays open until CheckDone leads to Commit or Fail.
    File* image = nullptr;
    std::uint64_t size = 0;
    // Sha256OfWritten reads only these ranges and treats the bytes between them as holes.
    std::vector<Range> written; // bytes written to it; the rest are holes
    std::vector<std::uint8_t> expected;
};

using Task = std::variant<OperationTask, CheckTask>;

// Piece carries bytes to write; the other two kinds end a task and decrement inFlight_.
enum class EventKind { Piece, OperationDone, CheckDone };

// What a worker hands the writer: a piece of new data, or the end of a task
// (with the reason when it failed).
struct Event {
    // For an end event, an empty failure means the task succeeded.
    EventKind kind = EventKind::Piece;
    std::size_t job = 0;
    std::size_t number = 0;
    // Byte offset in the partition image where `bytes` go.
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    std::string failure;
};

// Leaves offset, bytes and failure empty, which makes it a successful end event unless failure is
// filled in later.
Event MakeEvent(EventKind kind, std::size_t job, std::size_t number) {
    Event event;
    event.kind = kind;
    event.job = job;
    event.number = number;
    return event;
}

// The first `size` bytes of a file, read at offsets.
class FileReader : public RandomReader {
  public:
    // `size` limits what the hashing reads to the partition's length, whatever else the file
    // holds.
    FileReader(File& file, std::uint64_t size) : file_(file), size_(size) {}
    std::uint64_t Size() const override { return size_; }
    void ReadAt(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
        file_.ReadExactAt(offset, buffer);
    }

  private:
    File& file_;
    std::uint64_t size_;
};

// Thrown inside a worker when the pool is being dropped.
struct Aborted {};

// Worker threads applying operations and checking written images; new
// data comes back as events in the order each worker made it, at most
// kPendingWriteLimit bytes of it waiting at once.
class OperationPool {
  public:
    // If starting a later thread throws, Stop joins the threads already started before the
    // exception leaves, since the destructor does not run for a half-built object.
    OperationPool(PayloadFile& payload, std::uint32_t blockSize, unsigned threads)
        : payload_(payload), blockSize_(blockSize) {
        try {
            for (unsigned i = 0; i < threads; ++i) {
                // Each thread runs Work until Stop sets aborted_.
                threads_.emplace_back([this] { Work(); });
            }
        } catch (...) {
            Stop();
            throw;
        }
    }
    OperationPool(const OperationPool&) = delete;
    OperationPool& operator=(const OperationPool&) = delete;
    // Joins every worker before the members they use are destroyed.
    ~OperationPool() { Stop(); }

    // One condition serves every wait in the pool, so NotifyAll is used: the waiter could be a
    // worker wanting a task or the writer.
    void Submit(Task task) {
        {
            const Locked lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        changed_.NotifyAll();
    }

    // The next event; waits for one when `wait`, else none when none is there.
    std::optional<Event> TakeEvent(bool wait) {
        // Only the writer thread calls this; with `wait` false it returns at once, empty when no
        // event is queued.
        std::optional<Event> event;
        {
            const Locked lock(mutex_);
            if (wait) {
                // Waits only for events, not for aborted_, so the caller must have a task in
                // flight.
                changed_.Wait(mutex_, [this] { return !events_.empty(); });
            }
            if (events_.empty()) {
                return event;
            }
            event = std::move(events_.front());
            events_.pop_front();
            // Freeing this room and the NotifyAll after the lock wake any worker blocked in Post
            // on kPendingWriteLimit.
            pendingBytes_ -= event->bytes.size();
        }
        changed_.NotifyAll();
        return event;
    }

  private:
    // Ends the workers, whatever they were doing.
    void Stop() {
        {
            const Locked lock(mutex_);
            // Workers waiting in NextTask or Post, or reaching CheckAborted, throw Aborted and
            // leave Work.
            aborted_ = true;
        }
        changed_.NotifyAll();
        for (Thread& thread : threads_) {
            thread.Join();
        }
    }

    // Aborted is swallowed here, so a worker ends quietly; other exceptions are caught as failures
    // inside Run.
    void Work() {
        try {
            for (std::optional<Task> task = NextTask(); task; task = NextTask()) {
                // The end event is posted by the same worker after all of the task's pieces, so
                // the writer sees the pieces first.
                Post(Run(*task));
            }
        } catch (const Aborted&) {
        }
    }

    std::optional<Task> NextTask() {
        const Locked lock(mutex_);
        // Once aborted_ is set, queued tasks are dropped rather than run.
        changed_.Wait(mutex_, [this] { return aborted_ || !tasks_.empty(); });
        if (aborted_) {
            throw Aborted();
        }
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        return task;
    }

    // Back-pressure for the writer. Events without bytes, which includes every end event, never
    // wait. The limit is tested before adding, so one piece can overshoot it: with 31 MiB pending,
    // a 2 MiB piece is let in and makes 33 MiB.
    void Post(Event event) {
        {
            const Locked lock(mutex_);
            changed_.Wait(mutex_, [&] {
                return aborted_ || event.bytes.empty() || pendingBytes_ < kPendingWriteLimit;
            });
            if (aborted_) {
                throw Aborted();
            }
            pendingBytes_ += event.bytes.size();
            events_.push_back(std::move(event));
        }
        changed_.NotifyAll();
    }

    // Between pieces of long work: ends it when the pool goes, and fails
    // the operation (which stops the writer too) when the user asked to stop.
    void CheckAborted() {
        {
            // Checked under the lock because Stop sets aborted_ from another thread.
            const Locked lock(mutex_);
            if (aborted_) {
                throw Aborted();
            }
        }
        // A stop request is raised here so that long hashing notices it between pieces.
        ThrowIfStopRequested();
    }

    // Runs one task; the end event says how it went.
    Event Run(Task& task) {
        // The end event is built before the work starts, so a throw still reports the right kind,
        // job and operation number.
        Event done;
        try {
            if (OperationTask* operation = std::get_if<OperationTask>(&task)) {
                done = MakeEvent(EventKind::OperationDone, operation->job, operation->number);
                Apply(*operation);
            } else {
                CheckTask& check = std::get<CheckTask>(task);
                done = MakeEvent(EventKind::CheckDone, check.job, 0);
                Check(check);
            }
        } catch (const Failure& failure) {
            done.failure = failure.what();
        } catch (const std::bad_alloc&) {
            // Out of memory fails only this task's partition instead of ending the thread.
            done.failure = "内存不足";
        } catch (const std::exception& error) {
            done.failure = error.what();
        }
        return done;
    }

    void Apply(OperationTask& task) {
        const InstallOperation& op = task.op;
        // Both readers are built, but only the one chosen on the next lines is used.
        MemoryRandomReader inMemory(task.data);
        ReaderWindow inPayload(*payload_.bytes,
                               payload_.header.BlobsOffset() + op.dataOffset.value_or(0),
                               op.dataLength);
        RandomReader& data = task.dataInPayload ? static_cast<RandomReader&>(inPayload) : inMemory;
        // The byte count is ignored; the checkpoint only gives Stop and a stop request a chance to
        // end the work.
        const auto checkpoint = [this](std::uint64_t) { CheckAborted(); };
        // The data is hashed before anything is applied, so damaged data never reaches the image.
        if (!op.dataSha256.empty()) {
            const std::vector<std::uint8_t> found = Sha256Of(data, checkpoint);
            if (found != op.dataSha256) {
                throw Failure("数据损坏：" + Mismatch(op.dataSha256, found));
            }
        }
        std::optional<ExtentReader> source;
        // Only operations that read the old partition get a source; its extents are hashed before
        // use when the manifest records a hash for them.
        if (task.source != nullptr) {
            source.emplace(*task.source, op.srcExtents, blockSize_);
            if (!op.srcSha256.empty()) {
                const std::vector<std::uint8_t> found = Sha256Of(*source, checkpoint);
                if (found != op.srcSha256) {
                    throw Failure("读到的原分区数据与 payload 记录的不符：" +
                                  Mismatch(op.srcSha256, found));
                }
            }
        }
        // Each output piece is posted as a Piece event; Post can block here until the writer
        // drains pending bytes.
        ExtentWriter out(op.dstExtents, blockSize_,
                         [&](std::uint64_t offset, std::vector<std::uint8_t> bytes) {
                             Event piece = MakeEvent(EventKind::Piece, task.job, task.number);
                             piece.offset = offset;
                             piece.bytes = std::move(bytes);
                             Post(std::move(piece));
                         });
        ApplyOperation(op, data, source ? &*source : nullptr, out);
        // Flushes whatever ExtentWriter still holds, so the last piece is posted before Run posts
        // the end event.
        out.Finish();
    }

    // Runs on a worker so the writer thread can keep writing other partitions while a finished
    // image is hashed.
    void Check(CheckTask& task) {
        FileReader image(*task.image, task.size);
        const std::vector<std::uint8_t> found =
            Sha256OfWritten(image, task.written, [this](std::uint64_t) { CheckAborted(); });
        if (found != task.expected) {
            throw Failure("写出的镜像与 payload 记录的不符：" + Mismatch(task.expected, found));
        }
    }

    PayloadFile& payload_;
    std::uint32_t blockSize_;
    Mutex mutex_;
    // The single condition for new tasks, new events, freed pending room and abort.
    Condition changed_;
    std::deque<Task> tasks_;
    std::deque<Event> events_;
    // Sum of the byte sizes of the events in events_.
    std::uint64_t pendingBytes_ = 0;
    bool aborted_ = false;
    std::vector<Thread> threads_; // last: they stop before the rest goes
};

// Waiting until Start, Running while operations apply, Checking while a worker hashes the image,
// then Finished; Failed can follow any of them, and Finish goes straight to Finished when no hash
// is recorded.
enum class JobState { Waiting, Running, Checking, Failed, Finished };

// One partition being written.
struct PartitionJob {
    std::size_t index = 0; // in the manifest
    std::string path;
    // Image size in bytes from newInfo; `blocks` is this rounded up to whole blocks.
    std::uint64_t size = 0;
    std::uint64_t blocks = 0;
    std::size_t operationsLeft = 0; // neither done nor skipped yet
    JobState state = JobState::Waiting;
    // Open only for partitions that read the old image; released in Finish.
    std::unique_ptr<BlockDevice> source;
    // Upper bound for source extents, from the old size capped at kMaxPartitionSize.
    std::uint64_t sourceBlocks = 0;
    std::unique_ptr<StagedOutput> output;
    std::unique_ptr<RawImageWriter> writer;
    // Used by CheckOperation to refuse operations that write the same block twice.
    RangeSet claimed; // destination blocks of its operations so far
    // Data pieces plus hash tree and FEC, which CheckTask hashes as non-hole ranges.
    RangeSet written; // bytes written to the image
    std::optional<HashTreeLayout> hashTree;
    std::optional<FecLayout> fec;
};

// 16 bytes an operation: a payload may hold millions.
struct ScheduledOperation {
    // Index into jobs_; `number` is the operation's index in its partition.
    std::uint32_t job = 0;
    std::uint32_t number = 0;
    std::uint64_t key = 0; // its place in the payload's data
};

class PayloadExtraction {
  public:
    // Keeps references only, so payload, input, options and console must outlive the extraction;
    // manifest_ refers into payload.
    PayloadExtraction(PayloadFile& payload, const std::string& input,
                      const PayloadExtractOptions& options, Console& console)
        : payload_(payload), manifest_(payload.manifest), input_(input), options_(options),
          console_(console), blockSize_(manifest_.blockSize) {}

    // Partitions refused in Plan still appear in the result when none remain to write.
    PayloadExtractResult Run() {
        Plan();
        if (jobs_.empty()) {
            return Result();
        }
        RequireSpaceForJobs();
        // Constructed after RequireSpaceForJobs and kept for the rest of the run.
        const SpaceWatch watch(ParentPath(jobs_.front().path));
        const std::vector<ScheduledOperation> schedule = Schedule();
        Progress progress(console_, "解包 " + std::string(BaseName(input_)), TotalWork(schedule));
        // progress_ and pool_ point to locals of this function and are cleared before it returns.
        progress_ = &progress;
        // At least one worker even when ProcessorCount reports 0.
        OperationPool pool(payload_, blockSize_, std::max(1u, ProcessorCount()));
        pool_ = &pool;
        for (PartitionJob& job : jobs_) {
            // A partition without operations gets no end event to trigger Finish, so it is started
            // and finished here.
            if (job.operationsLeft == 0) {
                Start(job);
                Finish(job);
            }
        }
        RunOperations(schedule);
        pool_ = nullptr;
        progress_ = nullptr;
        return Result();
    }

  private:
    // What was written and what failed, in the manifest's order.
    PayloadExtractResult Result() {
        // Only Finished jobs count as written; a job declined by mayReplace appears in neither
        // list.
        PayloadExtractResult result;
        for (const PartitionJob& job : jobs_) {
            if (job.state == JobState::Finished) {
                result.written.push_back(job.path);
            }
        }
        // Stable, so two messages for one partition keep the order in which they were recorded.
        std::stable_sort(failures_.begin(), failures_.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [index, failure] : failures_) {
            result.failed.push_back(std::move(failure));
        }
        return result;
    }

    // ---- Planning: which partitions, where, and what they need.

    std::vector<std::size_t> ChosenPartitions() const {
        // An unknown name ends the whole extraction before anything is planned; the chosen indices
        // follow the manifest's order, and an empty option list means every partition.
        std::vector<std::size_t> chosen;
        for (const std::string& name : options_.partitions) {
            const auto found = std::find_if(
                manifest_.partitions.begin(), manifest_.partitions.end(),
                [&](const PartitionUpdate& partition) { return partition.name == name; });
            if (found == manifest_.partitions.end()) {
                throw Failure("payload 中没有分区 " + Shown(name));
            }
        }
        for (std::size_t i = 0; i < manifest_.partitions.size(); ++i) {
            const std::string& name = manifest_.partitions[i].name;
            if (options_.partitions.empty() ||
                std::find(options_.partitions.begin(), options_.partitions.end(), name) !=
                    options_.partitions.end()) {
                chosen.push_back(i);
            }
        }
        return chosen;
    }

    void Plan() {
        std::set<std::string> taken;
        for (const std::size_t index : ChosenPartitions()) {
            const PartitionUpdate& partition = manifest_.partitions[index];
            const std::string file = partition.name + ".img";
            const std::string path = JoinPath(options_.outputFolder(partition.name), file);
            // Paths are compared in lower case so two partitions differing only in letter case
            // cannot share a file.
            if (!IsUsableDerivedName(file, HostNamePolicy()) ||
                !taken.insert(AsciiLowerCase(path)).second) {
                Refuse(index, "分区 " + Shown(partition.name) +
                                  "：它的名字不能用作文件名（含本系统不允许的字符、以 . "
                                  "开头，或与另一个分区只差字母大小写）");
                continue;
            }
            // Keeps an output path from being the payload being read.
            RequireNotAnInput(path, {input_});
            // When the caller declines to replace an existing file, the partition is skipped
            // without a recorded failure.
            if (options_.mayReplace && PathKind(path) && !options_.mayReplace(path)) {
                continue;
            }
            if (!partition.newInfo || !partition.newInfo->size) {
                Refuse(index, "分区 " + Shown(partition.name) + "：payload 没有记录它的大小");
                continue;
            }
            if (*partition.newInfo->size > kMaxPartitionSize) {
                Refuse(index, "分区 " + Shown(partition.name) + "：记录的大小 " +
                                  std::to_string(*partition.newInfo->size) + " 字节超出范围");
                continue;
            }
            PartitionJob job;
            job.index = index;
            job.path = path;
            job.size = *partition.newInfo->size;
            job.blocks = CeilDiv(job.size, blockSize_);
            job.operationsLeft = partition.operations.size();
            // Halted is rethrown ahead of the Failure handler, so a stop request ends the run
            // instead of being recorded as this partition's failure.
            try {
                PlanVerityData(job);
                if (manifest_.IsFull()) {
                    RequireEveryBlockWritten(job);
                }
            } catch (const Halted&) {
                throw;
            } catch (const Failure& failure) {
                Refuse(index, PartitionMessage(job, failure.what()));
                continue;
            }
            jobs_.push_back(std::move(job));
        }
    }

    const PartitionUpdate& Partition(const PartitionJob& job) const {
        return manifest_.partitions[job.index];
    }

    // In a full update every block is written by an operation or is part of
    // the partition's hash tree or FEC; a block none of them writes means a
    // damaged payload.
    void RequireEveryBlockWritten(const PartitionJob& job) const {
        // Extents are clamped to the partition: with 100 blocks, start 98 and count 5 cover
        // 98..100, and start 120 covers nothing. Out-of-range parts are refused later by
        // CheckExtents.
        RangeSet covered;
        const auto cover = [&](const PayloadExtent& extent) {
            const std::uint64_t start = std::min(extent.startBlock, job.blocks);
            const std::uint64_t end = start + std::min(extent.blockCount, job.blocks - start);
            if (end > start) {
                covered.Add({start, end});
            }
        };
        const PartitionUpdate& partition = Partition(job);
        for (std::size_t i = 0; i < partition.operations.size(); ++i) {
            // Decoding every operation can take long, so a stop request is checked for each one.
            ThrowIfStopRequested();
            for (const PayloadExtent& extent :
                 DecodeOperation(manifest_, job.index, i).dstExtents) {
                cover(extent);
            }
        }
        for (const std::optional<PayloadExtent>& verity :
             {partition.hashTreeExtent, partition.fecExtent}) {
            if (verity) {
                cover(*verity);
            }
        }
        // Reports the total count of unwritten blocks and where the first gap begins.
        const std::vector<Range> gaps = covered.Gaps({0, job.blocks});
        if (!gaps.empty()) {
            std::uint64_t missing = 0;
            for (const Range& gap : gaps) {
                missing += gap.Length();
            }
            throw Failure("payload 已损坏：完整更新包中有 " + std::to_string(missing) +
                          " 块没有任何操作写入（第一处在第 " + std::to_string(gaps.front().begin) +
                          " 块）");
        }
    }

    // Destination bytes of an operation, no more than its partition holds.
    std::uint64_t OperationBytes(const PartitionJob& job, const OperationEntry& entry) const {
        // A destination larger than the partition is counted at the partition's size: 12 blocks
        // against 10 blocks of 4096 bytes gives 40960.
        return std::min(entry.dstBlocks, job.blocks) * blockSize_;
    }

    std::uint64_t ScheduledBytes(const ScheduledOperation& scheduled) const {
        const PartitionJob& job = jobs_[scheduled.job];
        return OperationBytes(job, Partition(job).operations[scheduled.number]);
    }

    // Before anything is written: room for each folder's data (holes and
    // zero operations take none) and for its largest image.
    void RequireSpaceForJobs() const {
        // Per output folder: bytes of data to write, and the largest single image.
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> folders;
        for (const PartitionJob& job : jobs_) {
            std::uint64_t data = 0;
            for (const OperationEntry& entry : Partition(job).operations) {
                const auto type = static_cast<OperationType>(entry.type);
                // Zero and Discard operations leave holes, so they need no space.
                if (type != OperationType::Zero && type != OperationType::Discard) {
                    data += OperationBytes(job, entry);
                }
            }
            data += job.hashTree ? job.hashTree->treeSize : 0;
            data += job.fec ? job.fec->fecSize : 0;
            auto& [bytes, largest] = folders[ParentPath(job.path)];
            // An image never takes more than its own size, however much its operations write.
            bytes += std::min(data, job.size);
            largest = std::max(largest, job.size);
        }
        for (const auto& [folder, need] : folders) {
            RequireSpace(folder, need.first, need.second);
        }
    }

    // The operations of every job in the order of their data in the
    // payload (one read in order suits every input); an operation without
    // data keeps its place after the one before it.
    std::vector<ScheduledOperation> Schedule() const {
        // Keys carry over from one partition to the next. For data at offsets 500, none and 200,
        // the keys are 500, 500 and 200; the stable sort gives the orders 200, 500, 500 and keeps
        // the data-less operation right after its predecessor.
        std::vector<ScheduledOperation> schedule;
        std::uint64_t key = 0;
        for (std::size_t j = 0; j < jobs_.size(); ++j) {
            const std::vector<OperationEntry>& operations = Partition(jobs_[j]).operations;
            for (std::size_t i = 0; i < operations.size(); ++i) {
                if (operations[i].dataLength > 0) {
                    key = operations[i].dataOffset;
                }
                schedule.push_back(
                    {static_cast<std::uint32_t>(j), static_cast<std::uint32_t>(i), key});
            }
        }
        std::stable_sort(
            schedule.begin(), schedule.end(),
            [](const ScheduledOperation& a, const ScheduledOperation& b) { return a.key < b.key; });
        return schedule;
    }

    // The progress line counts destination bytes, the old partitions'
    // bytes checked and the new partitions' bytes checked.
    std::uint64_t TotalWork(const std::vector<ScheduledOperation>& schedule) const {
        // Matches what is advanced later: each operation's bytes when it ends or is skipped,
        // job.size on CheckDone, and the old image while OpenSource hashes it.
        std::uint64_t total = 0;
        for (const ScheduledOperation& scheduled : schedule) {
            total += ScheduledBytes(scheduled);
        }
        for (const PartitionJob& job : jobs_) {
            const PartitionUpdate& partition = Partition(job);
            // Without a recorded hash there is no CheckDone, so the image's size is not counted.
            total += partition.newInfo->hash.empty() ? 0 : job.size;
            if (partition.ReadsSource() && partition.oldInfo && partition.oldInfo->size &&
                !partition.oldInfo->hash.empty()) {
                total += std::min(*partition.oldInfo->size, kMaxPartitionSize);
            }
        }
        return total;
    }

    // ---- Partitions: started at their first operation, finished after their last.

    void Refuse(std::size_t index, const std::string& message) {
        // Warns at once; the message also goes into failures_ for Result.
        console_.Warn("失败：" + message);
        failures_.push_back({index, {manifest_.partitions[index].name, message}});
    }

    // Repeated failures of one partition record only the first message. The writer is dropped
    // before the output whose file it writes into.
    void Fail(PartitionJob& job, const std::string& message) {
        if (job.state == JobState::Failed) {
            return;
        }
        job.state = JobState::Failed;
        job.writer.reset();
        job.output.reset();
        Refuse(job.index, message);
    }

    std::string PartitionMessage(const PartitionJob& job, const std::string& why) const {
        return "分区 " + Shown(Partition(job).name) + "：" + why;
    }

    // Opens the old partition and the output, unless an operation of a
    // type we cannot apply fails the partition first.
    void Start(PartitionJob& job) {
        // Every operation type is checked before anything is opened, so an unknown type fails the
        // partition without creating files.
        const std::vector<OperationEntry>& operations = Partition(job).operations;
        const auto unknown =
            std::find_if(operations.begin(), operations.end(),
                         [](const OperationEntry& op) { return !CanApplyOperation(op.type); });
        if (unknown != operations.end()) {
            Fail(job, OperationMessage(job, static_cast<std::size_t>(unknown - operations.begin()),
                                       unknown->type, "本工具不能应用这种操作"));
            return;
        }
        try {
            if (Partition(job).ReadsSource()) {
                OpenSource(job);
            }
            const std::string folder = ParentPath(job.path);
            // One MadeFolders per distinct folder, shared by every partition written there.
            if (folders_.count(folder) == 0) {
                folders_[folder] = std::make_unique<MadeFolders>(folder);
            }
            job.output = std::make_unique<StagedOutput>(job.path);
            job.writer = std::make_unique<RawImageWriter>(job.output->Output());
            job.state = JobState::Running;
        } catch (const Halted&) {
            throw;
        } catch (const Failure& failure) {
            Fail(job, PartitionMessage(job, failure.what()));
        }
    }

    // The first folder in options order holding the image wins.
    std::string FindSource(const std::string& name) const {
        for (const std::string& folder : options_.sourceFolders) {
            const std::string path = JoinPath(folder, name + ".img");
            if (PathKind(path) == EntryKind::File) {
                return path;
            }
        }
        std::string searched;
        for (const std::string& folder : options_.sourceFolders) {
            // Lists the searched folders for the message; with none given, the message asks for
            // --source instead.
            searched += (searched.empty() ? "" : "、") + folder;
        }
        throw Failure("增量更新需要原分区镜像 " + Shown(name) + ".img，" +
                      (searched.empty() ? "请用 --source 给出它所在的文件夹"
                                        : "在 " + searched + " 中找不到"));
    }

    void OpenSource(PartitionJob& job) {
        const PartitionUpdate& partition = Partition(job);
        const std::string path = FindSource(partition.name);
        // Unless replacing sources is allowed, the output path must differ from the old image it
        // reads.
        if (!options_.replaceSources) {
            RequireNotAnInput(job.path, {path});
        }
        console_.Say("分区 " + Shown(partition.name) + " 的原镜像：" + path);
        job.source = OpenBlockDevice(path);
        // Without a recorded old size, the whole device is taken as the old partition.
        const std::uint64_t size = partition.oldInfo && partition.oldInfo->size
                                       ? *partition.oldInfo->size
                                       : job.source->Size();
        if (job.source->Size() < size) {
            throw Failure("原分区镜像 " + path + " 只有 " + std::to_string(job.source->Size()) +
                          " 字节，而 payload 记录的原分区有 " + std::to_string(size) + " 字节");
        }
        // Source extents are checked against this block count.
        job.sourceBlocks = CeilDiv(std::min(size, kMaxPartitionSize), blockSize_);
        if (partition.oldInfo && !partition.oldInfo->hash.empty()) {
            DeviceReader old(*job.source, size);
            const std::vector<std::uint8_t> found =
                Sha256Of(old, [this](std::uint64_t bytes) { progress_->Advance(bytes); });
            if (found != partition.oldInfo->hash) {
                throw Failure("原分区镜像 " + path +
                              " 与 payload 记录的不符（不是这个增量包对应的版本？）：" +
                              Mismatch(partition.oldInfo->hash, found));
            }
        }
    }

    // Sets the image's size and has a worker check its hash; the image is
    // put in place once the check comes back.
    void Finish(PartitionJob& job) {
        // Released even for failed jobs, since no operation task can still read it.
        job.source.reset();
        if (job.state != JobState::Running) {
            return;
        }
        const PartitionUpdate& partition = Partition(job);
        try {
            // Sets the image's final size before the verity data, which is computed from the
            // written data, is added.
            job.writer->Finish(job.size);
            job.writer.reset();
            WriteVerityData(job);
            // With no recorded hash, the image is committed now and no CheckTask is submitted.
            if (partition.newInfo->hash.empty()) {
                console_.Say("注意：payload 没有记录分区 " + Shown(partition.name) +
                             " 的哈希，结果未经校验");
                Commit(job);
                return;
            }
        } catch (const Halted&) {
            throw;
        } catch (const Failure& failure) {
            Fail(job, PartitionMessage(job, failure.what()));
            return;
        }
        job.state = JobState::Checking;
        // jobs_ is not resized after Plan, so this pointer difference is the job's index and stays
        // valid.
        Submit(CheckTask{static_cast<std::size_t>(&job - jobs_.data()), &job.output->Output(),
                         job.size, job.written.Ranges(), partition.newInfo->hash});
    }

    // Byte range of an extent the manifest gives for the partition's
    // dm-verity data; `what` names it in errors.
    std::pair<std::uint64_t, std::uint64_t> VerityRange(const PartitionJob& job,
                                                        const std::optional<PayloadExtent>& extent,
                                                        const std::string& what) const {
        // Returns byte offset and length: start block 10 with 2 blocks of 4096 bytes gives (40960,
        // 8192).
        if (!extent) {
            throw Failure("payload 没有记录" + what + "的位置");
        }
        CheckExtents({*extent}, job.blocks, what);
        return {extent->startBlock * blockSize_, extent->blockCount * blockSize_};
    }

    DigestKind HashTreeAlgorithm(const PartitionUpdate& partition) const {
        // The algorithm name is compared case-insensitively.
        const std::string name = AsciiLowerCase(partition.hashTreeAlgorithm);
        if (name == "sha256") {
            return DigestKind::Sha256;
        }
        if (name == "sha1") {
            return DigestKind::Sha1;
        }
        throw Failure("不支持哈希树算法“" + Shown(partition.hashTreeAlgorithm) + "”");
    }

    // The layouts of the partition's dm-verity hash tree and FEC, checked
    // before any work.
    void PlanVerityData(PartitionJob& job) const {
        // Each layout is checked against job.size here, so a bad one refuses the partition before
        // any work.
        const PartitionUpdate& partition = Partition(job);
        if (partition.HasHashTree()) {
            HashTreeLayout layout;
            std::tie(layout.dataOffset, layout.dataSize) =
                VerityRange(job, partition.hashTreeDataExtent, "哈希树覆盖的数据");
            std::tie(layout.treeOffset, layout.treeSize) =
                VerityRange(job, partition.hashTreeExtent, "哈希树");
            layout.blockSize = blockSize_;
            layout.algorithm = HashTreeAlgorithm(partition);
            layout.salt = partition.hashTreeSalt;
            CheckHashTreeLayout(layout, job.size);
            job.hashTree = std::move(layout);
        }
        if (partition.HasFec()) {
            FecLayout layout;
            std::tie(layout.dataOffset, layout.dataSize) =
                VerityRange(job, partition.fecDataExtent, "FEC 覆盖的数据");
            std::tie(layout.fecOffset, layout.fecSize) =
                VerityRange(job, partition.fecExtent, "FEC");
            layout.roots = partition.fecRoots;
            layout.blockSize = blockSize_;
            CheckFecLayout(layout, job.size);
            job.fec = layout;
        }
    }

    // The dm-verity hash tree and FEC that the device computes once the
    // partition is written, computed the same way.
    void WriteVerityData(PartitionJob& job) {
        // The hash tree and FEC are added to `written` so the final check hashes them instead of
        // taking them as holes.
        const std::string& name = Partition(job).name;
        File& file = job.output->Output();
        if (job.hashTree) {
            console_.Say("计算分区 " + Shown(name) + " 的 dm-verity 哈希树");
            WriteHashTree(file, *job.hashTree);
            job.written.Add(
                {job.hashTree->treeOffset, job.hashTree->treeOffset + job.hashTree->treeSize});
        }
        if (job.fec) {
            console_.Say("计算分区 " + Shown(name) + " 的 FEC 纠错码");
            WriteFec(file, *job.fec);
            job.written.Add({job.fec->fecOffset, job.fec->fecOffset + job.fec->fecSize});
        }
    }

    // A commit that fails marks the partition failed and drops its output.
    void Commit(PartitionJob& job) {
        try {
            job.output->Commit();
            job.output.reset();
            job.state = JobState::Finished;
        } catch (const Halted&) {
            throw;
        } catch (const Failure& failure) {
            Fail(job, PartitionMessage(job, failure.what()));
        }
    }

    // ---- Operations: checked and read here, applied by the pool, written here.

    void Submit(Task task) {
        // Only tasks are counted; Piece events do not end a task.
        pool_->Submit(std::move(task));
        ++inFlight_;
    }

    void RunOperations(const std::vector<ScheduledOperation>& schedule) {
        // Caps tasks in flight at twice the processor count, which also bounds read-ahead memory:
        // 8 processors allow 16 tasks, at most 256 MiB of read-ahead data.
        const std::size_t limit = 2 * std::max(1u, ProcessorCount());
        std::size_t next = 0;
        while (next < schedule.size() || inFlight_ > 0) {
            // While tasks may still be submitted, queued events are handled first without waiting,
            // so writing keeps pace with the workers.
            const bool wait = next == schedule.size() || inFlight_ >= limit;
            std::optional<Event> event = pool_->TakeEvent(wait);
            ThrowIfStopRequested();
            if (event) {
                inFlight_ -= event->kind == EventKind::Piece ? 0 : 1;
                Handle(*event);
                continue;
            }
            const ScheduledOperation& scheduled = schedule[next++];
            // An operation of a failed partition is counted as done: its progress is advanced and
            // it still counts toward Finish.
            if (std::optional<OperationTask> task = Prepare(scheduled)) {
                Submit(std::move(*task));
            } else {
                progress_->Advance(ScheduledBytes(scheduled));
                OperationEnded(jobs_[scheduled.job]);
            }
        }
    }

    std::string OperationMessage(const PartitionJob& job, std::size_t number, std::uint32_t type,
                                 const std::string& why) const {
        // Operation numbers are shown counting from 1.
        return "分区 " + Shown(Partition(job).name) + " 的第 " + std::to_string(number + 1) +
               " 个操作（" + OperationTypeName(type) + "）：" + why;
    }

    // The task for one operation, or nothing when its partition failed
    // (now or before).
    std::optional<OperationTask> Prepare(const ScheduledOperation& scheduled) {
        // A partition starts at its first operation in payload order, which need not be its first
        // operation by number.
        PartitionJob& job = jobs_[scheduled.job];
        if (job.state == JobState::Waiting) {
            Start(job);
        }
        if (job.state != JobState::Running) {
            return std::nullopt;
        }
        const std::uint32_t type = Partition(job).operations[scheduled.number].type;
        try {
            OperationTask task;
            task.job = scheduled.job;
            task.number = scheduled.number;
            task.op = DecodeOperation(manifest_, job.index, scheduled.number);
            CheckOperation(job, task.op);
            // Only operations that read the old partition get its device.
            task.source = OperationReadsSource(type) ? job.source.get() : nullptr;
            ReadData(task);
            return task;
        } catch (const Halted&) {
            throw;
        } catch (const Failure& failure) {
            Fail(job, OperationMessage(job, scheduled.number, type, failure.what()));
            return std::nullopt;
        }
    }

    // Extents inside their partitions and apart from every other
    // operation's destination, lengths that agree with them, data inside
    // the payload.
    void CheckOperation(PartitionJob& job, const InstallOperation& op) {
        // Each extent is tested against claimed blocks before being added, so two overlapping
        // extents of one operation are refused too.
        const std::uint64_t dstBlocks = CheckExtents(op.dstExtents, job.blocks, "目标");
        for (const PayloadExtent& extent : op.dstExtents) {
            const Range blocks{extent.startBlock, extent.startBlock + extent.blockCount};
            if (job.claimed.Intersects(blocks)) {
                throw Failure("目标区段（第 " + std::to_string(extent.startBlock) + " 块起 " +
                              std::to_string(extent.blockCount) + " 块）与其他操作的目标重叠");
            }
            job.claimed.Add(blocks);
        }
        CheckLength(op.dstLength, dstBlocks, "dst_length");
        if (OperationReadsSource(op.type)) {
            CheckLength(op.srcLength, CheckExtents(op.srcExtents, job.sourceBlocks, "源"),
                        "src_length");
        }
        const std::uint64_t available = payload_.BlobBytes();
        const std::uint64_t offset = op.dataOffset.value_or(0);
        // Testing offset against available first keeps `available - offset` from wrapping.
        if (op.dataLength > 0 && (offset > available || op.dataLength > available - offset)) {
            throw Failure(
                "数据（第 " + std::to_string(offset) + " 字节起 " + std::to_string(op.dataLength) +
                " 字节）超出 payload 的末尾（数据区只有 " + std::to_string(available) + " 字节）");
        }
    }

    // The blocks of `extents`, each of which must lie in `limit` blocks.
    std::uint64_t CheckExtents(const std::vector<PayloadExtent>& extents, std::uint64_t limit,
                               const std::string& what) const {
        std::uint64_t blocks = 0;
        for (const PayloadExtent& extent : extents) {
            // Written as a subtraction so that start plus count cannot overflow: with limit 100,
            // start 90 and count 20, 20 > 10 fails.
            if (extent.startBlock > limit || extent.blockCount > limit - extent.startBlock) {
                throw Failure(what + "区段（第 " + std::to_string(extent.startBlock) + " 块起 " +
                              std::to_string(extent.blockCount) + " 块）超出分区的 " +
                              std::to_string(limit) + " 块");
            }
            blocks += extent.blockCount;
        }
        return blocks;
    }

    // A recorded byte length must need exactly the extents' blocks.
    void CheckLength(const std::optional<std::uint64_t>& length, std::uint64_t blocks,
                     const std::string& what) const {
        // With 4096-byte blocks, a length of 5000 bytes needs 2 blocks and must match 2 extent
        // blocks; a missing length is not checked.
        if (length && CeilDiv(*length, blockSize_) != blocks) {
            throw Failure(what + " 为 " + std::to_string(*length) + " 字节，与区段的 " +
                          std::to_string(blocks) + " 块不符");
        }
    }

    // Reads the operation's data ahead when it is small enough; larger data
    // is left to the worker, which can read it twice only from a payload
    // read at offsets.
    void ReadData(OperationTask& task) {
        // Operations without data get no read and leave readEnd_ as it is.
        const InstallOperation& op = task.op;
        if (op.dataLength == 0) {
            return;
        }
        const std::uint64_t at = payload_.header.BlobsOffset() + op.dataOffset.value_or(0);
        // Such a payload can only be read forward once. Data starting before the end of the
        // previous read, or too large to read ahead, is refused, since a worker would have to read
        // it twice. The data-ordered schedule makes forward reads the normal case.
        if (payload_.bytes->InOrderOnly()) {
            if (at < readEnd_) {
                throw Failure("数据与前面操作的数据重叠，而 ZIP 中压缩存放的 payload.bin "
                              "只能按顺序读取一遍；请先把 payload.bin 解压出来");
            }
            if (op.dataLength > kReadAheadLimit) {
                throw Failure("数据有 " + std::to_string(op.dataLength) +
                              " 字节，超过 16 MiB，无法从 ZIP 中压缩存放的 payload.bin "
                              "读取；请先把 payload.bin 解压出来");
            }
        }
        if (op.dataLength > kReadAheadLimit) {
            task.dataInPayload = true;
            return;
        }
        task.data.resize(static_cast<std::size_t>(op.dataLength));
        payload_.bytes->ReadAt(at, task.data);
        // Recorded for the ordering check on the next read from an in-order-only payload.
        readEnd_ = at + op.dataLength;
    }

    void Handle(Event& event) {
        PartitionJob& job = jobs_[event.job];
        if (event.kind == EventKind::Piece) {
            // Pieces arriving after their partition failed are dropped.
            if (job.state == JobState::Running) {
                WritePiece(job, event.offset, event.bytes);
            }
            return;
        }
        if (event.kind == EventKind::CheckDone) {
            progress_->Advance(job.size);
            if (event.failure.empty()) {
                Commit(job);
            } else {
                Fail(job, PartitionMessage(job, event.failure));
            }
            return;
        }
        // The operation ends even when it failed, so the count still reaches zero and Finish
        // releases the source.
        const OperationEntry& entry = Partition(job).operations[event.number];
        progress_->Advance(OperationBytes(job, entry));
        if (!event.failure.empty()) {
            Fail(job, OperationMessage(job, event.number, entry.type, event.failure));
        }
        OperationEnded(job);
    }

    // Writes new data; a last block that passes the partition's end is cut.
    void WritePiece(PartitionJob& job, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
        // A last block past the end is cut: with a 10000-byte image, a 4096-byte piece at 8192
        // keeps min(4096, 1808) = 1808 bytes.
        if (offset >= job.size) {
            return;
        }
        const auto size =
            static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), job.size - offset));
        job.writer->Data(offset, bytes.first(size));
        if (size > 0) {
            job.written.Add({offset, offset + size});
        }
    }

    // Called once per operation, whether applied, failed or skipped.
    void OperationEnded(PartitionJob& job) {
        if (--job.operationsLeft == 0) {
            Finish(job);
        }
    }

    PayloadFile& payload_;
    const PayloadManifest& manifest_;
    const std::string& input_;
    const PayloadExtractOptions& options_;
    Console& console_;
    std::uint32_t blockSize_;
    // Folders made for the outputs: those left empty go again at the end,
    // after the jobs' partial files (declared first, so dropped last).
    std::map<std::string, std::unique_ptr<MadeFolders>> folders_;
    // Filled by Plan only; indices and pointers into it rely on it not growing later.
    std::vector<PartitionJob> jobs_;
    // Valid only inside Run.
    Progress* progress_ = nullptr;
    // Valid only inside Run.
    OperationPool* pool_ = nullptr;
    // Counts operation and check tasks; RunOperations runs until this and the schedule are both
    // empty.
    std::size_t inFlight_ = 0;  // tasks given to the pool and not ended yet
    std::uint64_t readEnd_ = 0; // where the last data read ahead ended
    // Partitions that failed (their index in the manifest), as they failed.
    std::vector<std::pair<std::size_t, PayloadPartitionFailure>> failures_;
};

// Reports whether this is a full or an incremental payload and how many partitions it lists.
void SayWhatItIs(const PayloadFile& payload, Console& console) {
    const PayloadManifest& manifest = payload.manifest;
    console.Say(payload.name + "：" +
                (manifest.IsFull() ? "完整更新包" : "增量更新包（需要原分区镜像）") + "，" +
                std::to_string(manifest.partitions.size()) + " 个分区");
}

} // namespace

// The payload local outlives the extraction, which keeps references into it.
PayloadExtractResult ExtractPayload(const std::string& input, const PayloadExtractOptions& options,
                                    Console& console) {
    PayloadFile payload = OpenPayload(input);
    SayWhatItIs(payload, console);
    return PayloadExtraction(payload, input, options, console).Run();
}

} // namespace tandrel::kit
