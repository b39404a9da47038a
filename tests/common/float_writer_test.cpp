#include "float_writer.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "scratch_dir.h"

namespace {

using Frame = std::vector<float>;

// Only a guard against hanging the whole run on a deadlock; no test asserts
// anything about how long a step takes.
constexpr auto kDeadlockGuard = std::chrono::seconds(60);

Frame concat(std::initializer_list<Frame> frames) {
    Frame all;
    for (const Frame& f : frames) all.insert(all.end(), f.begin(), f.end());
    return all;
}

// Runs float_writer_thread as the owner does (pthread_create with the
// context) and records when the body returns by itself, so a test can tell
// "ended on its own" from "ended because it was asked to".
class WriterThread {
public:
    explicit WriterThread(FloatWriterContext* ctx) : ctx_(ctx) {
        EXPECT_EQ(pthread_create(&thread_, nullptr, &WriterThread::body, this), 0);
    }
    // A test that bailed out early still ends the writer instead of hanging.
    ~WriterThread() {
        if (!joined_) request_float_writer_stop(ctx_);
        join();
    }

    // True once the body has returned, without any stop request needed.
    bool ended_by_itself() {
        std::unique_lock<std::mutex> lock(mutex_);
        return ended_cv_.wait_for(lock, kDeadlockGuard, [this] { return ended_; });
    }

    void join() {
        if (joined_) return;
        joined_ = true;
        pthread_join(thread_, nullptr);
        EXPECT_EQ(result_, nullptr);
    }

private:
    static void* body(void* self_arg) {
        WriterThread* self = static_cast<WriterThread*>(self_arg);
        void* result = float_writer_thread(self->ctx_);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->result_ = result;
        self->ended_ = true;
        self->ended_cv_.notify_all();
        return nullptr;
    }

    FloatWriterContext* ctx_;
    pthread_t thread_{};
    std::mutex mutex_;
    std::condition_variable ended_cv_;
    bool ended_ = false;
    bool joined_ = false;
    void* result_ = reinterpret_cast<void*>(1);
};

class FloatWriterTest : public testing::Test {
protected:
    int init(uint64_t slot_bytes) { return init_float_writer(&ctx_, path_.c_str(), slot_bytes); }

    void fill(const Frame& frame, int last = 0) {
        EXPECT_EQ(fill_float_buffer(&ctx_, frame.data(), frame.size(), last), 0);
    }

    // The owner's ending: stop request, join, cleanup; then the file's floats.
    Frame finish(WriterThread& writer) {
        request_float_writer_stop(&ctx_);
        writer.join();
        cleanup_float_writer(&ctx_);
        return floats_of(read_bytes(path_));
    }

    ScratchDir dir_;
    std::string path_ = dir_.file("genout.dat");
    FloatWriterContext ctx_{};
};

// ---------------------------------------------------------------------------
// Frames reach the file whole, in submission order.

TEST_F(FloatWriterTest, LastFrameEndsWriterOnItsOwnAfterWritingAll) {
    ASSERT_EQ(init(4 * sizeof(float)), 0);
    WriterThread writer(&ctx_);
    const Frame a = {1, 2, 3, 4}, b = {5, 6, 7, 8}, c = {9, 10, 11, 12};
    fill(a);
    fill(b);
    fill(c, 1);
    ASSERT_TRUE(writer.ended_by_itself());

    // Stop request and join after the end return at once.
    EXPECT_EQ(read_bytes(path_).size(), 48u);
    EXPECT_EQ(finish(writer), concat({a, b, c}));
    EXPECT_EQ(ctx_.write_failed, 0);
}

TEST_F(FloatWriterTest, FramesPendingInBothSlotsAreWrittenBeforeStopTakesEffect) {
    ASSERT_EQ(init(3 * sizeof(float)), 0);
    const Frame a = {1, 2, 3}, b = {4, 5, 6};
    fill(a);
    fill(b);
    request_float_writer_stop(&ctx_);  // before the writer even runs
    WriterThread writer(&ctx_);
    EXPECT_EQ(finish(writer), concat({a, b}));
}

TEST_F(FloatWriterTest, ManyFramesOfVaryingSizeKeepSubmissionOrder) {
    constexpr int kCapacity = 8;
    ASSERT_EQ(init(kCapacity * sizeof(float)), 0);
    WriterThread writer(&ctx_);
    Frame expected;
    for (int f = 0; f < 300; ++f) {
        Frame frame(static_cast<size_t>(f % kCapacity + 1));
        for (size_t v = 0; v < frame.size(); ++v) frame[v] = static_cast<float>(f * 100 + static_cast<int>(v));
        fill(frame);
        expected.insert(expected.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(finish(writer), expected);
    EXPECT_EQ(ctx_.write_failed, 0);
}

// The flag is kept as given, and a frame marked last ends the writer even
// though the other slot still holds a frame.
TEST_F(FloatWriterTest, LastMarkStoredAsGivenAndEndsWriterBeforeOtherSlot) {
    ASSERT_EQ(init(4 * sizeof(float)), 0);
    const Frame a = {1, 2, 3}, b = {4, 5};
    fill(a, 7);
    EXPECT_EQ(ctx_.buffers[0].count, 3u);
    EXPECT_EQ(ctx_.buffers[0].ready, 1);
    EXPECT_EQ(ctx_.buffers[0].is_last, 7);
    EXPECT_EQ(ctx_.fill_index, 1);
    fill(b);
    EXPECT_EQ(ctx_.buffers[1].count, 2u);
    EXPECT_EQ(ctx_.fill_index, 0);

    WriterThread writer(&ctx_);
    ASSERT_TRUE(writer.ended_by_itself());
    EXPECT_EQ(ctx_.write_index, 1);
    EXPECT_EQ(ctx_.buffers[0].ready, 0);
    EXPECT_EQ(ctx_.buffers[0].is_last, 0);
    EXPECT_EQ(ctx_.buffers[1].ready, 1);  // never written
    EXPECT_EQ(finish(writer), a);
}

TEST_F(FloatWriterTest, ZeroFloatFramesWriteNothingAndLastOneEndsWriter) {
    ASSERT_EQ(init(4 * sizeof(float)), 0);
    WriterThread writer(&ctx_);
    const Frame a = {1, 2, 3, 4};
    // A null source is fine for an empty frame: nothing may be copied from it.
    EXPECT_EQ(fill_float_buffer(&ctx_, nullptr, 0, 0), 0);
    fill(a);
    EXPECT_EQ(fill_float_buffer(&ctx_, nullptr, 0, 1), 0);
    ASSERT_TRUE(writer.ended_by_itself());
    EXPECT_EQ(finish(writer), a);
}

TEST_F(FloatWriterTest, SourceReusableAsSoonAsFillReturns) {
    ASSERT_EQ(init(3 * sizeof(float)), 0);
    Frame source = {1, 2, 3};
    fill(source);
    source = {4, 5, 6};  // overwritten before any writer exists
    fill(source, 1);
    source = {7, 8, 9};
    WriterThread writer(&ctx_);
    ASSERT_TRUE(writer.ended_by_itself());
    EXPECT_EQ(finish(writer), (Frame{1, 2, 3, 4, 5, 6}));
}

// ---------------------------------------------------------------------------
// Slot sizes and truncation.

struct CapacityCase {
    uint64_t slot_bytes;
    uint64_t capacity;
};

void PrintTo(const CapacityCase& c, std::ostream* os) { *os << c.slot_bytes << " bytes"; }

class FloatWriterCapacityTest : public FloatWriterTest, public testing::WithParamInterface<CapacityCase> {};

TEST_P(FloatWriterCapacityTest, InitLeavesTwoFreeSlotsAndAnEmptyFile) {
    write_bytes(path_, std::vector<uint8_t>(64, 0xEE));  // truncated by init
    ASSERT_EQ(init(GetParam().slot_bytes), 0);
    for (const FloatBuffer& slot : ctx_.buffers) {
        EXPECT_EQ(slot.capacity, GetParam().capacity);
        EXPECT_EQ(slot.count, 0u);
        EXPECT_EQ(slot.ready, 0);
        EXPECT_EQ(slot.is_last, 0);
        if (GetParam().slot_bytes > 0) {
            EXPECT_NE(slot.data, nullptr);
        }
    }
    EXPECT_EQ(ctx_.write_index, 0);
    EXPECT_EQ(ctx_.fill_index, 0);
    EXPECT_EQ(ctx_.stop_requested, 0);
    EXPECT_EQ(ctx_.write_failed, 0);
    EXPECT_NE(ctx_.file, nullptr);
    cleanup_float_writer(&ctx_);
    EXPECT_TRUE(file_exists(path_));
    EXPECT_TRUE(read_bytes(path_).empty());
}

// A remainder of less than one float is dropped; zero bytes is a valid writer.
INSTANTIATE_TEST_SUITE_P(SlotBytes, FloatWriterCapacityTest,
                         testing::Values(CapacityCase{0, 0}, CapacityCase{3, 0}, CapacityCase{4, 1},
                                         CapacityCase{10, 2}, CapacityCase{16, 4}, CapacityCase{4099, 1024}),
                         [](const testing::TestParamInfo<CapacityCase>& info) {
                             return std::to_string(info.param.slot_bytes) + "Bytes";
                         });

struct TruncationCase {
    const char* name;
    uint64_t slot_bytes;
    Frame frame;
    const char* console;
    Frame written;
};

void PrintTo(const TruncationCase& c, std::ostream* os) { *os << c.name; }

const TruncationCase kTruncationCases[] = {
    {"ExactlyCapacity", 16, {1, 2, 3, 4}, "", {1, 2, 3, 4}},
    {"LongerThanCapacity", 16, {1, 2, 3, 4, 5, 6},
     "Warning: Float array size (6) exceeds buffer capacity (4), truncating\n", {1, 2, 3, 4}},
    {"AnyFrameIntoZeroCapacity", 0, {1, 2, 3}, "Warning: Float array size (3) exceeds buffer capacity (0), truncating\n",
     {}},
    {"TenByteSlotsHoldTwoFloats", 10, {1, 2, 3}, "Warning: Float array size (3) exceeds buffer capacity (2), truncating\n",
     {1, 2}},
};

class FloatWriterTruncationTest : public FloatWriterTest, public testing::WithParamInterface<TruncationCase> {};

TEST_P(FloatWriterTruncationTest, WarnsOnStdoutAndKeepsCapacityFloats) {
    const TruncationCase& c = GetParam();
    ASSERT_EQ(init(c.slot_bytes), 0);
    const std::string console = stdout_of([&] { fill(c.frame, 1); });
    EXPECT_EQ(console, c.console);
    EXPECT_EQ(ctx_.buffers[0].count, c.written.size());

    WriterThread writer(&ctx_);
    ASSERT_TRUE(writer.ended_by_itself());
    EXPECT_EQ(finish(writer), c.written);
}

INSTANTIATE_TEST_SUITE_P(Cases, FloatWriterTruncationTest, testing::ValuesIn(kTruncationCases),
                         [](const testing::TestParamInfo<TruncationCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Failures.

struct UnopenableCase {
    const char* name;
    const char* relative_path;
    int expected_errno;
};

void PrintTo(const UnopenableCase& c, std::ostream* os) { *os << c.name; }

class FloatWriterUnopenableTest : public testing::TestWithParam<UnopenableCase> {
protected:
    ScratchDir dir_;
};

// The owner reports the failure with perror, so fopen's reason must survive
// the teardown that init does before returning.
TEST_P(FloatWriterUnopenableTest, InitFailsAndKeepsOpenErrno) {
    const std::string path = dir_.file(GetParam().relative_path);
    FloatWriterContext ctx{};
    errno = 0;
    EXPECT_EQ(init_float_writer(&ctx, path.c_str(), 64), -1);
    EXPECT_EQ(errno, GetParam().expected_errno);
    EXPECT_EQ(ctx.buffers[0].data, nullptr);  // released, not left dangling
    EXPECT_EQ(ctx.buffers[1].data, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Paths, FloatWriterUnopenableTest,
                         testing::Values(UnopenableCase{"MissingDirectory", "no-such-dir/genout.dat", ENOENT},
                                         UnopenableCase{"Directory", "", EISDIR}),
                         [](const testing::TestParamInfo<UnopenableCase>& info) { return std::string(info.param.name); });

// /dev/full accepts the open and fails every write. A small frame fits in
// stdio's buffer (fwrite succeeds, fflush fails); a large one already fails
// in fwrite and is reported on stderr. Either way the owner learns of it.
struct FullDeviceCase {
    const char* name;
    size_t floats;
    bool warns;
};

void PrintTo(const FullDeviceCase& c, std::ostream* os) { *os << c.name; }

class FloatWriterFullDeviceTest : public testing::TestWithParam<FullDeviceCase> {};

TEST_P(FloatWriterFullDeviceTest, LostFrameSetsWriteFailed) {
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
    const FullDeviceCase& c = GetParam();
    FloatWriterContext ctx{};
    ASSERT_EQ(init_float_writer(&ctx, "/dev/full", c.floats * sizeof(float)), 0);
    const Frame frame(c.floats, 1.5f);

    testing::internal::CaptureStderr();
    {
        WriterThread writer(&ctx);
        EXPECT_EQ(fill_float_buffer(&ctx, frame.data(), frame.size(), 1), 0);
        ASSERT_TRUE(writer.ended_by_itself());
    }
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(ctx.write_failed, 1);
    if (c.warns) {
        EXPECT_TRUE(std::regex_match(err, std::regex("Warning: Only wrote [0-9]+ of " + std::to_string(c.floats) +
                                                     " floats\n")))
            << err;
    } else {
        EXPECT_EQ(err, "");
    }
    request_float_writer_stop(&ctx);
    cleanup_float_writer(&ctx);
}

INSTANTIATE_TEST_SUITE_P(Frames, FloatWriterFullDeviceTest,
                         testing::Values(FullDeviceCase{"BufferedFrameFailsAtFlush", 4, false},
                                         FullDeviceCase{"LargeFrameFailsInWrite", 16384, true}),
                         [](const testing::TestParamInfo<FullDeviceCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Locking: the writer holds the mutex across fwrite and fflush, so neither a
// submission (even into the free slot) nor a stop request gets through while
// a frame is on its way to the file.
//
// The file is replaced by a stream whose flush blocks until the test opens a
// gate. The test opens it only once the other party has either come back
// (wrong: it did not wait) or is asleep in the kernel (waiting for the lock).

class GatedSink {
public:
    FILE* open() {
        cookie_io_functions_t io{};
        io.write = &GatedSink::write;
        FILE* f = fopencookie(this, "w", io);
        // Fully buffered: the bytes reach write() from inside fflush.
        if (f != nullptr) setvbuf(f, nullptr, _IOFBF, 1 << 16);
        return f;
    }

    bool wait_write_entered() {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kDeadlockGuard, [this] { return write_entered_; });
    }

    void open_gate() {
        std::lock_guard<std::mutex> lock(mutex_);
        gate_open_ = true;
        cv_.notify_all();
    }

    std::vector<uint8_t> bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }

    // Sequence number taken when the first gated write returned (-1: not yet).
    int first_write_end() {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_write_end_;
    }

    std::atomic<int>* sequence = nullptr;

private:
    static ssize_t write(void* cookie, const char* buf, size_t size) {
        GatedSink* self = static_cast<GatedSink*>(cookie);
        std::unique_lock<std::mutex> lock(self->mutex_);
        self->write_entered_ = true;
        self->cv_.notify_all();
        self->cv_.wait(lock, [self] { return self->gate_open_; });
        self->bytes_.insert(self->bytes_.end(), buf, buf + size);
        if (self->first_write_end_ < 0) self->first_write_end_ = self->sequence->fetch_add(1);
        return static_cast<ssize_t>(size);
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool write_entered_ = false;
    bool gate_open_ = false;
    std::vector<uint8_t> bytes_;
    int first_write_end_ = -1;
};

// Kernel scheduling state of one thread of this process ('S': asleep).
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

struct BlockedCase {
    const char* name;
    void (*act)(FloatWriterContext* ctx, const Frame& frame);
    Frame file_after;
};

void PrintTo(const BlockedCase& c, std::ostream* os) { *os << c.name; }

const Frame kFirst = {1, 2, 3, 4};
const Frame kSecond = {5, 6, 7, 8};

const BlockedCase kBlockedCases[] = {
    {"SubmissionIntoFreeSlot",
     [](FloatWriterContext* ctx, const Frame& frame) { fill_float_buffer(ctx, frame.data(), frame.size(), 0); },
     concat({kFirst, kSecond})},
    {"StopRequest", [](FloatWriterContext* ctx, const Frame&) { request_float_writer_stop(ctx); }, kFirst},
};

class FloatWriterLockingTest : public FloatWriterTest, public testing::WithParamInterface<BlockedCase> {};

TEST_P(FloatWriterLockingTest, WaitsUntilFrameIsWrittenAndFlushed) {
    std::atomic<int> sequence{0};
    GatedSink sink;
    sink.sequence = &sequence;
    ASSERT_EQ(init(4 * sizeof(float)), 0);
    fclose(ctx_.file);
    ctx_.file = sink.open();
    ASSERT_NE(ctx_.file, nullptr);

    WriterThread writer(&ctx_);
    fill(kFirst);
    if (!sink.wait_write_entered()) {  // otherwise the writer now holds the mutex, inside fflush
        sink.open_gate();
        FAIL() << "the writer never wrote the first frame";
    }

    std::atomic<pid_t> actor_tid{0};
    std::atomic<int> returned_at{-1};
    std::thread actor([&] {
        actor_tid = static_cast<pid_t>(syscall(SYS_gettid));
        GetParam().act(&ctx_, kSecond);
        returned_at = sequence.fetch_add(1);
    });
    while (actor_tid == 0) std::this_thread::yield();
    while (returned_at < 0 && thread_state(actor_tid) != 'S') std::this_thread::yield();
    sink.open_gate();
    actor.join();

    request_float_writer_stop(&ctx_);
    writer.join();
    ASSERT_GE(sink.first_write_end(), 0);
    EXPECT_GT(returned_at.load(), sink.first_write_end()) << "returned while the writer was still flushing";
    EXPECT_EQ(floats_of(sink.bytes()), GetParam().file_after);
    EXPECT_EQ(ctx_.write_failed, 0);
    cleanup_float_writer(&ctx_);
}

INSTANTIATE_TEST_SUITE_P(Actions, FloatWriterLockingTest, testing::ValuesIn(kBlockedCases),
                         [](const testing::TestParamInfo<BlockedCase>& info) { return std::string(info.param.name); });

}  // namespace
