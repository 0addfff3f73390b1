// The physical-interface indexes of tarvo-agentx's kernel source. A
// physical-interface message holds a 16-bit index, a Linux ifindex 32 bits:
// every link is given an index of its own (the ifindex itself where that is
// free and fits), translated back when the kernel is asked, and released
// when the link is gone, to be given out again only once every request that
// may still carry it has expired.
#include "rtnl_internal.h"

#include <algorithm>

namespace agentx::rtnl {
namespace {

bool index_free(const State *s, uint32_t i, int64_t now) {
    return s->ifindex_of[i] == 0 && (s->released_ms[i] == 0 || now - s->released_ms[i] >= kIndexQuarantineMillis);
}

}  // namespace

// The physical-interface index of ifindex, given out now if it has none: the
// ifindex itself where that is free, else the next free one. 0 when all are
// taken (the link is then served as a logical interface).
uint16_t index_for(State *s, uint32_t ifindex, int64_t now) {
    if (auto it = s->index_of.find(ifindex); it != s->index_of.end()) return it->second;
    uint32_t chosen = 0;
    if (ifindex < kIfdIndexes && index_free(s, ifindex, now)) {
        chosen = ifindex;
    } else {
        for (uint32_t n = 1; n < kIfdIndexes; n++) {
            const uint32_t i = s->next_index;
            s->next_index = s->next_index + 1 < kIfdIndexes ? s->next_index + 1 : 1;
            if (index_free(s, i, now)) {
                chosen = i;
                break;
            }
        }
    }
    if (chosen == 0) return 0;
    s->ifindex_of[chosen] = ifindex;
    s->released_ms[chosen] = 0;
    s->index_of.emplace(ifindex, static_cast<uint16_t>(chosen));
    return static_cast<uint16_t>(chosen);
}

// Releases the indexes of links that are gone. A released index is not given
// out again until every request that may still carry it has expired.
void release_gone(State *s, const std::vector<LinkInfo> &links, int64_t now) {
    for (auto it = s->index_of.begin(); it != s->index_of.end();) {
        const auto found = std::lower_bound(links.begin(), links.end(), it->first,
                                            [](const LinkInfo &l, uint32_t i) { return l.ifindex < i; });
        if (found != links.end() && found->ifindex == it->first) {
            ++it;
            continue;
        }
        s->ifindex_of[it->second] = 0;
        s->released_ms[it->second] = now;
        it = s->index_of.erase(it);
    }
}


uint32_t ifindex_of_index(const State *s, uint32_t idx) {
    return idx > 0 && idx < kIfdIndexes ? s->ifindex_of[idx] : 0;
}

}  // namespace agentx::rtnl
