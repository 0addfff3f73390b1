// The public header alone, included as a consumer includes it, compiled as
// strict C++17: a C++ host needs nothing else before it.
#include <libtarvo/async_stats.h>

int tarvo_header_cxx17_check(asq_elm *elm);
int tarvo_header_cxx17_check(asq_elm *elm) {
    trace_file *(*trace)() = ppt_get_trace_file;
    elm->complete_fn = default_stats_complete_fn;
    elm->ifd_complete_fn = default_ifd_stats_complete_fn;
    elm->timeout_fn = ignore_timeout_cb_fn;
    elm->wantsflag |= MIB_STATS_COLLECT;
    return trace != nullptr && sizeof(rts_ifdsm) > 0;
}
