// The two kinds of object and what each does its own way: logical interfaces
// and interface sets (ifd 0: statistics callbacks take a pointer to a copy
// of the index, the kernel intake is async_ifls_kernel_cb) and physical
// interfaces (ifd 1: the index by value, its low 16 bits where no reply
// gives it, async_ifds_kernel_cb). Everything that walks, serves, expires or
// cleans up by kind takes its differences from these two records; the table
// below is the whole of them.

#include <cstddef>

#include "internal.h"

using tarvo::g_state;
using tarvo::Kind;
using tarvo::tq_conversions_lead;

namespace tarvo {

constexpr Kind kIfl = {
    .ifd = ASQ_KIND_IFL,
    .stats_cb_at = offsetof(asq_elm, stats_cb),
    .called_cb_at = offsetof(asq_elm, called_stats_cb),
    .complete_fn_at = offsetof(asq_elm, complete_fn),
    .hook_at = &validate_cb_fn,
    .index_by_value = false,
    .unanswered_index_mask = 0xffffffffu,
    .unanswered_who = kWhoNoReplyIfl,
    .state_before_stats_cb = false,
    .kernel_handle = &g_state.rtslib_async_ifl_stat_cookie,
    .kernel_cb_name = "async_ifls_kernel_cb",
    .text = {
        .kernel_null = "%s: NULL response received for iflstats request",
        .kernel_msg = "%s:received async ifls reply from kernel. idx: %d error: %d async_mode: %d",
        .stale_unanswered = "stale async request resp-ifl:%u ifIndex: %d idx: %u entry: %x",
        .stale_reply = "stale async request resp-ifl:%d ifIndex: %d idx: %u entry: %p",
        .missing = "elm: %p entry missing in patricia tree using asq: %p ifIndex:%d, idx: %d",
        .serving = "serving async request ifIndex: %d idx: %u elm: %p  elm->wantsflag:0x%x",
        .restart = "%s: entry: %p next:%p",
    },
};

constexpr Kind kIfd = {
    .ifd = ASQ_KIND_IFD,
    .stats_cb_at = offsetof(asq_elm, ifd_stats_cb),
    .called_cb_at = offsetof(asq_elm, called_ifd_stats_cb),
    .complete_fn_at = offsetof(asq_elm, ifd_complete_fn),
    .hook_at = &validate_ifds_cb_fn,
    .index_by_value = true,
    .unanswered_index_mask = kIfdIndexMask,
    .unanswered_who = kWhoNoReplyIfd,
    .state_before_stats_cb = true,
    .kernel_handle = &g_state.rtslib_async_ifd_stat_cookie,
    .kernel_cb_name = "async_ifds_kernel_cb",
    .text = {
        .kernel_null = "%s: NULL response received for ifdstats request",
        .kernel_msg = "%s:received async ifds reply from kernel. idx: %d error: %d async_mode: %d",
        .stale_unanswered = "stale async request resp-ifd:%u ifIndex: %d idx: %u entry: %x",
        .stale_reply = "stale async request resp-ifd:%d ifIndex: %d idx: %u entry: %p",
        .missing = "elm: %p entry missing in patricia tree using asq: %p ifIndex:%d, ifdidx: %d",
        .serving = "serving async request ifIndex: %d ifdidx: %u elm: %p  elm->wantsflag:0x%x",
        .other_leader = "%s calling pending request ifd different cb, different elm: elm %p ",
        .follower_cb = "%s calling pending request ifd, same cb, different elm: elm %p ",
        .serve_follower = "%s calling complete cb fns: asq_other elm %p ",
        .serve_leader = "%s calling complete cb fns: asq_cmp elm %p ",
        .restart = "%s: entry: %p next:%p elm %p elm_proc_done %d",
    },
};

// Every text of a kind takes the arguments its slot's callers pass.
constexpr bool texts_fit(const KindTexts &t) {
    auto fits = [](const char *fmt, const char *args) {
        return fmt == nullptr || tq_conversions_lead(fmt, args);
    };
    return fits(t.kernel_null, kKernelNullArgs) && fits(t.kernel_msg, kKernelMsgArgs) &&
           fits(t.stale_unanswered, kStaleUnansweredArgs) && fits(t.stale_reply, kStaleReplyArgs) &&
           fits(t.missing, kMissingArgs) && fits(t.serving, kServingArgs) &&
           fits(t.other_leader, kNamedElmArgs) && fits(t.follower_cb, kNamedElmArgs) &&
           fits(t.serve_follower, kNamedElmArgs) && fits(t.serve_leader, kNamedElmArgs) &&
           t.restart != nullptr && fits(t.restart, kRestartArgs);
}
static_assert(texts_fit(kIfl.text) && texts_fit(kIfd.text), "a kind's text takes its slot's arguments");
static_assert(tq_conversions_lead("a %06ld %% %p %lu", "%ld%p%lu%d") &&
                  !tq_conversions_lead("%d %s", "%d%d") && !tq_conversions_lead("%ld", "%d"),
              "the format check itself");

const Kind &kind_of(const asq_elm *elm) { return elm->ifd == ASQ_KIND_IFL ? kIfl : kIfd; }

}  // namespace tarvo
