// The road benchmark's platform: silent, allocation-counting stand-ins of the
// host daemon (with a pool allocator for element records, as the daemon's,
// or malloc and free),
// the two statistics sources, tracing and logging. The event
// library is lib/evlib on a virtual clock (its C calls come from evlib_c).

#include "road_platform.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "internal.h"

namespace road {

namespace {

PlatformState g_state;
rtslib_reg_words g_kernel_reg{};
rtslib_handle g_kernel{nullptr, &g_kernel_reg};

struct trace_file_tag {
    int unused;
};
trace_file_tag g_trace_file{};

libstats_session *const kSession = reinterpret_cast<libstats_session *>(&g_trace_file);

constexpr timespec kEpoch{500, 0};
constexpr long kUsecPerSec = 1000000;

// The daemon's element allocator is a pool of fixed-size blocks; this one
// carves blocks of kBlockBytes (the element record rounded up to
// kBlockAlign) from slabs of kSlabBlocks and keeps freed blocks on a LIFO
// free list. Blocks start on kBlockAlign boundaries, so the key tree's
// descent fields (the node's first 24 bytes) sit in one cache line. Slabs
// are never returned.
constexpr size_t kBlockAlign = 32;
constexpr size_t kBlockBytes = (sizeof(asq_elm) + kBlockAlign - 1) / kBlockAlign * kBlockAlign;
constexpr size_t kSlabBlocks = 4096;

struct FreeBlock {
    FreeBlock *next;
};
FreeBlock *g_free_blocks = nullptr;

void *pool_take(size_t size)
{
    if (size > kBlockBytes)
        std::abort();  // the road allocates element records only
    if (g_free_blocks == nullptr) {
        auto *slab = static_cast<unsigned char *>(std::aligned_alloc(kBlockAlign, kBlockBytes * kSlabBlocks));
        if (slab == nullptr)
            std::abort();
        for (size_t i = kSlabBlocks; i-- > 0;) {
            auto *b = reinterpret_cast<FreeBlock *>(slab + i * kBlockBytes);
            b->next = g_free_blocks;
            g_free_blocks = b;
        }
    }
    FreeBlock *b = g_free_blocks;
    g_free_blocks = b->next;
    return b;
}

void pool_give(void *block)
{
    auto *b = static_cast<FreeBlock *>(block);
    b->next = g_free_blocks;
    g_free_blocks = b;
}

}  // namespace

PlatformState &state() { return g_state; }

rtslib_handle *kernel_handle() { return &g_kernel; }

libstats_session *session() { return kSession; }

void start_library()
{
    if (g_state.loop == nullptr)
        g_state.loop = evlib::create_virtual(kEpoch);
    evlib::make_current(g_state.loop);
    tarvo::g_state = tarvo::LibState{};
    if (tq_tree_init() == nullptr)
        std::abort();
}

asq_elm *new_element()
{
    const bool was = g_state.in_library;
    g_state.in_library = false;
    auto *elm = static_cast<asq_elm *>(lmld_malloc(2, 0, 1, sizeof(asq_elm), __FILE__, __LINE__));
    g_state.in_library = was;
    std::memset(elm, 0, sizeof *elm);
    return elm;
}

}  // namespace road

using road::g_state;

// Every allocation through operator new while the library runs is counted as
// the library's (the std::map peer of the key tree allocates this way).
void *operator new(std::size_t size)
{
    if (g_state.in_library)
        ++g_state.library_mallocs;
    if (void *p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

extern "C" {

// ---- host daemon services -------------------------------------------------

snmp_timeval min_wait_time = {0, 500000};
snmp_timeval max_wait_time = {5, 0};
uint32_t null_ifl_idx = 0;

snmp_timeval snmp_system_time_up(void) { return g_state.uptime; }

int snmp_save_stats(uint32_t, int32_t *, snmp_timeval *, snmp_timeval *) { return 0; }

int snmpEntry_continue_oev(void *, void *) { return 0; }

int wait_too_long(snmp_timeval *start, snmp_timeval *now, snmp_timeval *diff)
{
    diff->tv_sec = now->tv_sec - start->tv_sec;
    diff->tv_usec = now->tv_usec - start->tv_usec;
    if (diff->tv_usec < 0) {
        diff->tv_usec += road::kUsecPerSec;
        diff->tv_sec -= 1;
    }
    return 0;
}

int is_full_iflstats_supported(void) { return g_state.full_iflstats; }

void *lmld_malloc(int, int, int, size_t size, const char *, int)
{
    if (g_state.in_library)
        ++g_state.library_mallocs;
    ++g_state.live_blocks;
    if (g_state.malloc_elements) {
        if (!g_state.handout.empty()) {
            void *p = g_state.handout.back();
            g_state.handout.pop_back();
            return p;
        }
        void *p = std::malloc(size);
        if (p == nullptr)
            std::abort();
        return p;
    }
    return road::pool_take(size);
}

void lmld_free(void *block, int)
{
    if (block == nullptr)
        std::abort();  // the library never frees null
    --g_state.live_blocks;
    if (g_state.malloc_elements)
        std::free(block);
    else
        road::pool_give(block);
}

// ---- tracing and logging, every flag off ------------------------------------

trace_file *ppt_get_trace_file(void) { return reinterpret_cast<trace_file *>(&road::g_trace_file); }

void daemon_trace(trace_file *, uint32_t, int, const char *, ...) {}

int daemon_trace_flag_is_set(trace_file *, uint32_t) { return 0; }

void logging(int, const char *, ...) {}

void logging_event(int, const char *, int, const char *, ...) {}

// ---- routing-socket statistics library ---------------------------------------

rtslib_handle *rtslib_open(int) { return nullptr; }

int rtslib_iflsm_async_kernel_register(rtslib_handle *, int, rtslib_iflsm_reply_fn) { return 0; }

int rtslib_ifdsm_async_kernel_register(rtslib_handle *, int, rtslib_ifdsm_reply_fn) { return 0; }

// The road never fetches synchronously; a fetch here means the benchmark set
// the scene wrongly.
int __rtslib_iflsm_get_by_index(rtslib_handle *, uint32_t *, uint8_t, uint8_t, rts_iflsm **) { std::abort(); }

int rtslib_ifdsm_get_by_index(rtslib_handle *, uint32_t, uint8_t, uint8_t, rts_ifdsm **) { std::abort(); }

int async_rtslib_iflsm_get_by_index_kernel(rtslib_handle *h, uint32_t *, const char *, uint8_t, uint8_t,
                                           uint32_t elm_tag)
{
    if (h != &road::g_kernel)
        std::abort();  // only the registered handle serves asynchronous requests
    g_state.last_tag = elm_tag;
    ++g_state.sends;
    return 0;
}

int async_rtslib_ifdsm_get_by_index_kernel(rtslib_handle *, uint32_t, uint32_t, const char *, uint8_t, uint8_t,
                                           uint32_t)
{
    std::abort();
}

void rtslib_msg_free(rtslib_handle *h, void *)
{
    if (h != &road::g_kernel)
        std::abort();
}

// ---- forwarding-engine statistics library --------------------------------------

libstats_session *libstats_create(libstats_session_cfg *) { return road::kSession; }

int libstats_connect(libstats_session *) { return 0; }

int libstats_disconnect(libstats_session *) { return 0; }

int libstats_rtslib_async_iflsm_get_by_index(libstats_session *, uint32_t, uint32_t *, uint8_t, uint8_t, int,
                                             uint32_t)
{
    std::abort();
}

int libstats_rtslib_async_iflsm_get_by_index_subtype(libstats_session *sess, uint32_t, uint32_t *, uint8_t,
                                                     uint8_t, uint32_t elm_tag, uint8_t)
{
    if (sess != road::kSession)
        std::abort();
    g_state.last_tag = elm_tag;
    ++g_state.sends;
    return 0;
}

int libstats_async_iflsetsm_get_by_index(libstats_session *, uint32_t, uint32_t, uint32_t *, int, uint32_t,
                                         uint8_t, uint8_t)
{
    std::abort();
}

}  // extern "C"
