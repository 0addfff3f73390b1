// The trace file of tarvo-agentx, written by a thread of its own: the loop
// formats its lines into a buffer and hands the buffer over before it
// waits, never waiting for the disk itself.
#ifndef TARVO_HOST_TRACE_WRITER_H
#define TARVO_HOST_TRACE_WRITER_H

#include <cstddef>
#include <cstdint>

namespace agentx {

// Opens path for appending; false, errno set, when it cannot be opened. The
// thread starts at the first flush (so that a daemon may still fork).
bool trace_writer_open(const char *path);
bool trace_writer_is_open();
// Appends text to the buffer being filled.
void trace_writer_append(const char *text, size_t len);
// Hands the filled buffer to the thread. When the thread is so far behind
// that kTraceBacklogBytes wait already, the buffer is dropped instead (and
// counted), so that the loop never waits.
void trace_writer_flush();
// Writes out everything handed over, stops the thread and closes the file;
// false, errno set, when a write or the close failed.
bool trace_writer_close();
// Lines dropped so far because the file fell behind.
uint64_t trace_writer_dropped();

}  // namespace agentx

#endif
