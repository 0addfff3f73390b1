// Tests of the trace file's writer thread: every line handed over reaches
// the file whole and in order; a file that stops taking lines (a FIFO nobody
// reads) never holds the loop up: what does not fit the backlog is dropped,
// counted, and named by the last line of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "../trace_writer.h"
#include "check.h"

namespace {

std::string line(unsigned i) { return "trace line " + std::to_string(i) + " of the writer test\n"; }

// Lines i of line() from 0 up, then only what rest allows; the number of
// whole lines in order, or -1 at the first line out of order.
long lines_in_order(const std::string &text, std::string *rest) {
    size_t at = 0;
    long n = 0;
    for (;;) {
        const std::string want = line(static_cast<unsigned>(n));
        if (text.compare(at, want.size(), want) != 0) break;
        at += want.size();
        n++;
    }
    *rest = text.substr(at);
    return n;
}

std::string read_all(int fd) {
    std::string text;
    char buf[1 << 16];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    return text;
}

void test_order(const std::string &dir) {
    const std::string path = dir + "/trace.log";
    CHECK(agentx::trace_writer_open(path.c_str()));
    constexpr unsigned kLines = 200000;
    for (unsigned i = 0; i < kLines; i++) {
        const std::string l = line(i);
        agentx::trace_writer_append(l.data(), l.size());
        if (i % 97 == 0) agentx::trace_writer_flush();
    }
    CHECK(agentx::trace_writer_close());
    const int fd = open(path.c_str(), O_RDONLY);
    CHECK(fd >= 0);
    std::string rest;
    const long n = lines_in_order(read_all(fd), &rest);
    close(fd);
    CHECK(n == kLines);
    CHECK(rest.empty());
    CHECK(agentx::trace_writer_dropped() == 0);
}

void test_stuck_file(const std::string &dir) {
    const std::string path = dir + "/stuck.fifo";
    CHECK(mkfifo(path.c_str(), 0600) == 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);  // so that the writer's open returns
    CHECK(reader >= 0);
    CHECK(agentx::trace_writer_open(path.c_str()));
    // Far more than the backlog, handed over while nobody reads: a flush
    // that waited for the file would never come back (nobody reads yet).
    unsigned i = 0;
    for (; i < 2500000; i++) {
        const std::string l = line(i);
        agentx::trace_writer_append(l.data(), l.size());
        if (i % 1000 == 0) agentx::trace_writer_flush();
    }
    agentx::trace_writer_flush();
    const uint64_t dropped = agentx::trace_writer_dropped();
    CHECK(dropped > 0);
    // Now the reader drains it: the writer finishes and closes.
    std::string text;
    std::thread drain([&] {
        const int flags = fcntl(reader, F_GETFL);
        (void)fcntl(reader, F_SETFL, flags & ~O_NONBLOCK);
        text = read_all(reader);
    });
    CHECK(agentx::trace_writer_close());
    drain.join();
    close(reader);
    std::string rest;
    const long n = lines_in_order(text, &rest);
    CHECK(n > 0);
    // What follows the first run of lines: later whole buffers (lines in
    // order again), then the note of the drop.
    const std::string note = "tarvo-agentx: " + std::to_string(dropped) + " trace lines dropped: the trace file fell behind\n";
    CHECK(text.size() >= note.size() && text.compare(text.size() - note.size(), note.size(), note) == 0);
    CHECK(static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')) + dropped == i + 1);
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/tarvo-trace-writer.XXXXXX";
    const char *dir = mkdtemp(tmpl);
    if (!dir) return 1;
    test_order(dir);
    test_stuck_file(dir);
    for (const char *name : {"trace.log", "stuck.fifo"}) (void)unlink((std::string(dir) + "/" + name).c_str());
    (void)rmdir(dir);
    if (g_failures) {
        std::fprintf(stderr, "%d failure(s)\n", g_failures);
        return 1;
    }
    std::printf("all passed\n");
    return 0;
}
