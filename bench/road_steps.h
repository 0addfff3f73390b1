// The steps of the library's logical-interface road that the road benchmark
// and the replay harness both take: a requester's element, its request, the
// reply that answers a fetch, and the interface indexes of the roads.
#ifndef TARVO_BENCH_ROAD_STEPS_H
#define TARVO_BENCH_ROAD_STEPS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "road_platform.h"

namespace road {

inline constexpr uint32_t kPass = 77;
inline constexpr int32_t kWho = 3;
inline constexpr uint32_t kFlags = 0x10;
inline constexpr uint8_t kSubtype = 6;
inline constexpr uint8_t kReqCode = 4;
inline constexpr const char *kName = "ge-0/0/0.0";
inline constexpr long kExpiredSec = 11;  // past the 10-second request lifetime

inline rtslib_handle g_requester_rts{};
inline rts_iflsm *g_record_out = nullptr;

inline int32_t no_stats(uint32_t *, uint8_t, uint8_t, asq_elm *, rts_iflsm *) { return 0; }

inline evContext ctx() { return evlib::context(road::state().loop); }

// A requester's element with the library's default completion and timeout.
inline asq_elm *requester()
{
    asq_elm *elm = road::new_element();
    elm->stats_cb = no_stats;
    elm->complete_fn = default_stats_complete_fn;
    elm->timeout_fn = default_timeout_cb_fn;
    return elm;
}

inline void request(asq_elm *elm, uint32_t idx)
{
    road::InLibrary in;
    if (rtslib_async_stats(road::session(), &g_requester_rts, kPass, ctx(), kName, static_cast<int32_t>(idx), idx, kWho,
                           kFlags, &g_record_out, elm, kSubtype) != 0)
        std::abort();
}

inline constexpr uint64_t kScatterMul = 2654435761u;
inline constexpr uint64_t kScatterMod = 2147483647u;  // 2^31 - 1

enum class Indexes { kScattered, kDense };

// Index of the i-th interface.
inline uint32_t index_of(Indexes set, uint64_t i)
{
    return set == Indexes::kDense ? static_cast<uint32_t>(1 + i) : static_cast<uint32_t>(1 + (i * kScatterMul) % kScatterMod);
}

// Answers the forwarding-engine fetch of idx that carries tag.
inline void answer(uint32_t idx, uint32_t tag)
{
    rts_iflsm reply{};
    reply.index = idx;
    reply.who = kWho;
    reply.req_code = kReqCode;
    libstats_ifl_ctx c{};
    c.index = idx;
    std::memcpy(c.elm, &tag, sizeof tag);
    road::InLibrary in;
    libwsnmp_stats_async_cb(nullptr, &c, &reply, 0);
}

struct Outstanding {
    uint32_t idx;
    uint32_t tag;
};

// Issues one request for idx and returns the fetch it sent.
inline Outstanding issue(uint32_t idx)
{
    request(requester(), idx);
    return Outstanding{idx, road::state().last_tag};
}

}  // namespace road

#endif
