// The trace file's writer thread. The loop fills one buffer; a flush moves
// it to the queue under a mutex held only for the move, and takes a spare
// buffer back. The thread writes the queued buffers in order with write(2)
// and returns them as spares. Only the queue and the spares are shared; the
// buffer being filled belongs to the loop alone.
#include "trace_writer.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace agentx {
namespace {

constexpr size_t kBufferBytes = 1 << 16;         // one buffer's room before it grows
constexpr size_t kTraceBacklogBytes = 64 << 20;  // handed over and not yet written, at most
constexpr size_t kSpares = 4;                    // buffers kept for reuse
constexpr int kPolls = 50;                       // 1 ms looks for more before the thread sleeps

struct Writer {
    int fd = -1;
    std::string filling;  // the loop's
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> queue;  // handed over, in order
    size_t queued_bytes = 0;
    std::vector<std::string> spares;
    bool stop = false;
    bool idle = false;  // the thread waits for work: a hand-over wakes it
    int error = 0;      // the first failed write's errno
    uint64_t dropped_lines = 0;
    std::thread thread;
};
// Made at first use: its members allocate.
Writer &writer() {
    static Writer w;
    return w;
}

// Writes all of text to fd; 0, or the errno of the failure.
int write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

void run_writer() {
    Writer &w = writer();
    std::unique_lock<std::mutex> lock(w.m);
    for (;;) {
        // After a write, look for more every millisecond for a while before
        // sleeping: under load the loop then hands over without waking the
        // thread; a quiet spell ends in a sleep, which the next hand-over
        // ends.
        for (int i = 0; i < kPolls && w.queue.empty() && !w.stop; i++) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
        w.idle = true;
        w.cv.wait(lock, [] { return writer().stop || !writer().queue.empty(); });
        w.idle = false;
        if (w.queue.empty()) return;  // stopped, everything written
        std::string text = std::move(w.queue.front());
        w.queue.pop_front();
        lock.unlock();
        const int e = w.error == 0 ? write_all(w.fd, text) : 0;  // after a failure the rest is lost
        lock.lock();
        if (e != 0 && w.error == 0) w.error = e;
        w.queued_bytes -= text.size();
        text.clear();
        if (w.spares.size() < kSpares) w.spares.push_back(std::move(text));
    }
}

}  // namespace

bool trace_writer_open(const char *path) {
    Writer &w = writer();
    if (w.fd >= 0) (void)trace_writer_close();
    w.fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (w.fd < 0) return false;
    w.error = 0;
    w.stop = false;
    w.filling.reserve(kBufferBytes);
    return true;
}

bool trace_writer_is_open() { return writer().fd >= 0; }

void trace_writer_append(const char *text, size_t len) { writer().filling.append(text, len); }

void trace_writer_flush() {
    Writer &w = writer();
    if (w.fd < 0 || w.filling.empty()) return;
    if (!w.thread.joinable()) w.thread = std::thread(run_writer);
    std::string spare;
    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(w.m);
        if (w.queued_bytes + w.filling.size() > kTraceBacklogBytes) {
            w.dropped_lines += static_cast<uint64_t>(std::count(w.filling.begin(), w.filling.end(), '\n'));
            w.filling.clear();
            return;
        }
        w.queued_bytes += w.filling.size();
        w.queue.push_back(std::move(w.filling));
        wake = w.idle;  // a busy thread takes it with the next buffer it writes
        if (!w.spares.empty()) {
            spare = std::move(w.spares.back());
            w.spares.pop_back();
        }
    }
    if (wake) w.cv.notify_one();
    w.filling = std::move(spare);
    if (w.filling.capacity() < kBufferBytes) w.filling.reserve(kBufferBytes);
}

bool trace_writer_close() {
    Writer &w = writer();
    if (w.fd < 0) return true;
    trace_writer_flush();
    if (w.thread.joinable()) {
        {
            const std::lock_guard<std::mutex> lock(w.m);
            w.stop = true;
        }
        w.cv.notify_one();
        w.thread.join();
    }
    int e = w.error;
    if (w.dropped_lines > 0 && e == 0) {
        const std::string note = "tarvo-agentx: " + std::to_string(w.dropped_lines) +
                                 " trace lines dropped: the trace file fell behind\n";
        e = write_all(w.fd, note);
    }
    if (close(w.fd) != 0 && e == 0) e = errno;
    w.fd = -1;
    w.filling.clear();
    w.spares.clear();
    if (e != 0) errno = e;
    return e == 0;
}

uint64_t trace_writer_dropped() { return writer().dropped_lines; }

}  // namespace agentx
