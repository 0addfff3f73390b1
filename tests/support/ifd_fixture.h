// A fixture for physical-interface requests and replies and for interface
// sets: physical-interface requester elements, requests, kernel messages,
// and the interface-set request and context beside the logical-interface
// fixture it extends.
#ifndef TARVO_TESTS_IFD_FIXTURE_H
#define TARVO_TESTS_IFD_FIXTURE_H

#include <cstring>
#include <string>

#include "ifl_fixture.h"

namespace rec {

class IfdTest : public IflTest {
protected:
    rtslib_handle ifd_kernel{};  // the registered physical-interface kernel handle
    static constexpr uint32_t kIfdPass = 88;
    static constexpr uint32_t kIflsetPass2 = 99;
    rts_ifdsm *ifd_record = reinterpret_cast<rts_ifdsm *>(0x1);  // the record-out word

    // A physical-interface requester with the library's default completion
    // and timeout functions and the recording statistics callback.
    Req ifd_requester(int n = 0, uint32_t extra_wants = 0) {
        asq_elm *elm = new_elm();
        elm->oevs = &oevs[n];
        elm->wantsflag = extra_wants;
        elm->ifd_stats_cb = cb::ifd_stats;
        elm->ifd_complete_fn = default_ifd_stats_complete_fn;
        elm->timeout_fn = default_timeout_cb_fn;
        return Req{elm, n};
    }

    int32_t ifd_request(asq_elm *elm, uint32_t idx, uint8_t who = 3, uint32_t flags = 0x10,
                        const char *name = "ge-1/0/0") {
        return rtslib_async_ifd_stats(11, kIfdPass, &rts, 44, ctx(), name,
                                      600 + static_cast<int32_t>(idx), idx, who, flags,
                                      &ifd_record, elm);
    }

    int32_t iflset_request(asq_elm *elm, uint32_t idx, int32_t who = 3, uint32_t flags = 0x10) {
        return rtslib_async_iflset_stats(sess, 22, kPass, ctx(), kIflsetPass2,
                                         700 + static_cast<int32_t>(idx), idx, who, flags, &record,
                                         elm);
    }

    void use_ifd_kernel() { tarvo::g_state.rtslib_async_ifd_stat_cookie = &ifd_kernel; }

    static uint32_t tag_of(const asq_elm *elm) { return tq_key_tag(elm->asq_key); }

    // A kernel message for idx naming tag.
    rts_ifdsm ifd_reply_for(uint16_t idx, uint32_t tag, uint8_t who = 3) const {
        rts_ifdsm m{};
        m.index = idx;
        m.elm = tag;
        m.who = who;
        m.req_code = 4;
        m.in_octets = 4321;
        return m;
    }

    // A forwarding-engine interface-set context for idx naming tag.
    libstats_iflset_ctx iflset_ctx_for(uint32_t idx, uint32_t tag, uint32_t flags = 0) const {
        libstats_iflset_ctx c{};
        c.flags = flags;
        c.index = idx;
        std::memcpy(c.elm, &tag, sizeof tag);
        return c;
    }

    // The callbacks, completions and resumes in the journal, in order.
    std::vector<std::string> outcome() const {
        std::vector<std::string> out;
        for (const std::string &l : p.journal) {
            if (l.find("_cb(") != std::string::npos || l.rfind("snmpEntry_continue_oev", 0) == 0 ||
                l.rfind("validate", 0) == 0)
                out.push_back(l);
        }
        return out;
    }
};

}  // namespace rec

#endif
