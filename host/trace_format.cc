// The trace lines' own formatter: the printf conversions the library's trace
// texts use, written straight into the line, several times faster than the C
// library's general engine. Anything else goes to vsnprintf.
#include "trace_format.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sys/types.h>

namespace agentx {

// Splits formatting in two: a check that scans a format string without touching arguments, and a
// formatter that walks the same grammar again and writes the text. The check has to pass first,
// because the formatter does not validate: it treats an unknown conversion as a percent sign.
// Integers and non-null pointers go through one digit writer, which returns the advanced output
// position for the next piece. Output is bounded by an end pointer, so text that does not fit is
// cut off. No state is kept between calls.
bool trace_simple_format(const char *fmt) {
    for (const char *p = fmt; *p; p++) {
        if (*p != '%') continue;
        p++;
        const char *flags = p;
        while (*p >= '0' && *p <= '9') p++;
        const bool width = p != flags;
        while (*p == 'h' || *p == 'l' || *p == 'z') p++;
        // The end of the string is tested first because strchr also finds the terminating NUL, so
        // a lone "%" at the end would otherwise pass.
        if (!*p || !std::strchr("diuxXpsc%", *p)) return false;
        // A single 0 counts as a width here, so "%0p" is refused just like "%5p".
        if (width && !std::strchr("diuxXs", *p)) return false;
    }
    return true;
}

namespace {

// Appends the digits of v in base (10 or 16), padded to width with zeros
// when zero is set, else with blanks; negative puts a '-' first. Each base
// has its own loop: a division by a constant is a multiplication, by a
// variable a divide instruction per digit.
char *put_number(char *out, const char *end, unsigned long long v, unsigned base, bool upper, bool negative,
                 int width, bool zero) {
    char digits[24];
    int n = 0;
    if (base == 16) {
        const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        do {
            digits[n++] = set[v & 0xf];
            v >>= 4;
        } while (v);
    } else {
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
    }
    const int len = n + (negative ? 1 : 0);
    if (!zero)
        for (int i = len; i < width && out < end; i++) *out++ = ' ';
    if (negative && out < end) *out++ = '-';
    if (zero)
        for (int i = len; i < width && out < end; i++) *out++ = '0';
    while (n > 0 && out < end) *out++ = digits[--n];
    return out;
}

}  // namespace

size_t trace_format(char *buf, size_t size, const char *fmt, va_list ap) {
    char *out = buf;
    const char *end = buf + size;
    for (const char *p = fmt; *p && out < end; p++) {
        if (*p != '%') {
            // The text up to the next conversion, at once.
            const char *pct = std::strchr(p, '%');
            const size_t span = pct ? static_cast<size_t>(pct - p) : std::strlen(p);
            const size_t n = std::min(span, static_cast<size_t>(end - out));
            std::memcpy(out, p, n);
            out += n;
            p += n - 1;
            continue;
        }
        p++;
        bool zero = false;
        while (*p == '0') {
            zero = true;
            p++;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
        int longs = 0, shorts = 0;
        bool size_t_arg = false;
        for (;; p++) {
            if (*p == 'l') longs++;
            else if (*p == 'h') shorts++;
            else if (*p == 'z') size_t_arg = true;
            else break;
        }
        switch (*p) {
        case 'd':
        case 'i': {
            long long v = size_t_arg   ? static_cast<long long>(va_arg(ap, ssize_t))
                          : longs >= 2 ? va_arg(ap, long long)
                          : longs == 1 ? va_arg(ap, long)
                                       : va_arg(ap, int);
            // h and hh: the low 16 or 8 bits, sign-extended.
            if (shorts == 1) v = ((v & 0xffff) ^ 0x8000) - 0x8000;
            else if (shorts >= 2) v = ((v & 0xff) ^ 0x80) - 0x80;
            const unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            out = put_number(out, end, mag, 10, false, v < 0, width, zero);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long v = size_t_arg   ? va_arg(ap, size_t)
                                   : longs >= 2 ? va_arg(ap, unsigned long long)
                                   : longs == 1 ? va_arg(ap, unsigned long)
                                                : va_arg(ap, unsigned);
            if (shorts == 1) v = static_cast<unsigned short>(v);
            else if (shorts >= 2) v = static_cast<unsigned char>(v);
            out = put_number(out, end, v, *p == 'u' ? 10 : 16, *p == 'X', false, width, zero);
            break;
        }
        case 'p': {
            const void *v = va_arg(ap, void *);
            const char *text = "(nil)";
            if (v) {
                if (out < end) *out++ = '0';
                if (out < end) *out++ = 'x';
                out = put_number(out, end, reinterpret_cast<uintptr_t>(v), 16, false, false, 0, false);
                break;
            }
            for (const char *t = text; *t && out < end; t++) *out++ = *t;
            break;
        }
        case 's': {
            const char *v = va_arg(ap, const char *);
            if (!v) v = "(null)";
            const size_t len = std::strlen(v);
            for (size_t i = len; i < static_cast<size_t>(width) && out < end; i++) *out++ = ' ';
            const size_t room = static_cast<size_t>(end - out);
            const size_t n = len < room ? len : room;
            std::memcpy(out, v, n);
            out += n;
            break;
        }
        case 'c':
            *out++ = static_cast<char>(va_arg(ap, int));
            break;
        default:  // '%'
            *out++ = '%';
            break;
        }
    }
    return static_cast<size_t>(out - buf);
}

}  // namespace agentx
