// The two kinds of object and what each does its own way: logical interfaces
// and interface sets (ifd 0: statistics callbacks take a pointer to a copy
// of the index, the kernel intake is async_ifls_kernel_cb) and physical
// interfaces (ifd 1: the index by value, its low 16 bits where no reply
// gives it, async_ifds_kernel_cb). Everything that walks, serves, expires or
// cleans up by kind takes its differences from these two records, which
// internal.h holds (so that code written for one kind folds its record where
// it is compiled); the checks of their texts are here.

#include <cstddef>

#include "internal.h"

using tarvo::Kind;
using tarvo::tq_conversions_lead;

namespace tarvo {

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
