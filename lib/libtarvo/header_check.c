/* Compiled as C11 by the build: the public header must serve a C host. */
#include "async_stats.h"

/* A C host fills an element and names the library's callbacks. */
static void header_check_fill(asq_elm *elm) {
    elm->complete_fn = default_stats_complete_fn;
    elm->ifd_complete_fn = default_ifd_stats_complete_fn;
    elm->timeout_fn = default_timeout_cb_fn;
    elm->wantsflag |= MIB_STATS_COLLECT;
}

void (*const tarvo_header_check_c11)(asq_elm *) = header_check_fill;
