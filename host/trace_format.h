// The formatter of tarvo-agentx's trace lines.
#ifndef TARVO_HOST_TRACE_FORMAT_H
#define TARVO_HOST_TRACE_FORMAT_H

#include <cstdarg>
#include <cstddef>

namespace agentx {

// Whether trace_format formats fmt as vsnprintf would: it uses only the flag
// '0' and a width (on d i u x X s), the lengths h, hh, l, ll, z, and the
// conversions d i u x X p s c %.
bool trace_simple_format(const char *fmt);

// Formats fmt (trace_simple_format must hold) into buf, cut to size bytes
// (no terminating NUL); returns the length.
__attribute__((format(printf, 3, 0))) size_t trace_format(char *buf, size_t size, const char *fmt, va_list ap);

}  // namespace agentx

#endif
