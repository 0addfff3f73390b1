/* The public header alone, included as a consumer includes it, compiled as
 * strict C11: everything it and a host's platform code use is declared
 * (the trace file and the other platform types among them). */
#include <libtarvo/async_stats.h>

static trace_file *(*const header_c11_trace)(void) = ppt_get_trace_file;
static patnode *(*const header_c11_next)(patroot *, patnode *) = patricia_find_next;

int tarvo_header_c11_check(asq_elm *elm);
int tarvo_header_c11_check(asq_elm *elm) {
    elm->complete_fn = default_stats_complete_fn;
    elm->timeout_fn = default_timeout_cb_fn;
    return header_c11_trace != 0 && header_c11_next != 0 && sizeof(rts_iflsm) == 72;
}
