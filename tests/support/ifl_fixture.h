// A fixture for logical-interface requests and replies: makes requester
// elements, issues requests of either form, builds replies and reads back
// the tag a request carried to its statistics source.
#ifndef TARVO_TESTS_IFL_FIXTURE_H
#define TARVO_TESTS_IFL_FIXTURE_H

#include <cstring>
#include <string>

#include "recording_platform.h"

namespace rec {

// One request: its element and the requester slot n whose SNMP request it
// suspends (the fixture's oevs[n]). Tests name requests by this, never by the
// element's address, which the allocator may hand out again once it is freed.
struct Req {
    asq_elm *elm;
    int n;
    asq_elm *operator->() const { return elm; }
    operator asq_elm *() const { return elm; }
};

class IflTest : public PlatformTest {
protected:
    libstats_session *const sess = reinterpret_cast<libstats_session *>(0x5e55);
    rtslib_handle rts{};     // the requester's routing-socket handle
    rtslib_handle kernel{};  // the registered logical-interface kernel handle
    static constexpr uint32_t kPass = 77;
    int oevs[8] = {};

    evContext ctx() const { return evlib::context(p.loop); }

    // A requester element with the library's default callbacks and the
    // recording statistics callback.
    asq_elm *requester(int n = 0, uint32_t extra_wants = 0) {
        asq_elm *elm = new_elm();
        elm->oevs = &oevs[n];
        elm->wantsflag = extra_wants;
        elm->stats_cb = cb::stats;
        elm->complete_fn = default_stats_complete_fn;
        elm->timeout_fn = default_timeout_cb_fn;
        return elm;
    }

    // The first form.
    int32_t request(asq_elm *elm, uint32_t idx, int32_t who = 3, uint32_t flags = 0x10,
                    const char *name = "ge-0/0/0.0", uint8_t subtype = 6) {
        return rtslib_async_stats(sess, &rts, kPass, ctx(), name, 500 + static_cast<int32_t>(idx),
                                  idx, who, flags, &record, elm, subtype);
    }

    // The second form.
    int32_t request2(asq_elm *elm, uint32_t idx, int32_t who = 3, uint32_t flags = 0x10,
                     const char *name = "ge-0/0/0.0") {
        return rtslib_async_stats_2(sess, &rts, kPass, ctx(), name, 500 + static_cast<int32_t>(idx),
                                    idx, who, flags, &record, elm);
    }

    // Sends requests to the kernel (no full support, a registered handle) or
    // to the forwarding engine.
    void use_kernel() {
        p.full_iflstats = 0;
        tarvo::g_state.rtslib_async_ifl_stat_cookie = &kernel;
    }
    void use_pfed() { p.full_iflstats = 1; }

    // The tag carried by the last asynchronous request in the journal.
    uint32_t last_sent_tag() const {
        for (auto it = p.journal.rbegin(); it != p.journal.rend(); ++it) {
            size_t at = it->find(", tag ");
            if (at != std::string::npos) return static_cast<uint32_t>(std::stoul(it->substr(at + 6)));
        }
        ADD_FAILURE() << "no request carried a tag";
        return 0;
    }

    // The calls to the statistics sources, in order.
    std::vector<std::string> source_calls() const {
        std::vector<std::string> out;
        for (const std::string &l : p.journal)
            if (l.find("get_by_index") != std::string::npos) out.push_back(l);
        return out;
    }

    // A reply message for idx naming tag.
    rts_iflsm reply_for(uint32_t idx, uint32_t tag, uint8_t who = 3) const {
        rts_iflsm m{};
        m.index = idx;
        m.elm = tag;
        m.who = who;
        m.req_code = 4;
        m.in_octets = 1234;
        return m;
    }

    // The record a forwarding-engine reply without one is served with: all
    // zero but the index, who 2 and request code 4.
    static rts_iflsm substitute_for(uint32_t idx) {
        rts_iflsm m{};
        m.index = idx;
        m.who = 2;
        m.req_code = 4;
        return m;
    }

    // A reply record that carries nothing of the request, so a test sees
    // what the library forces into it.
    static rts_iflsm foreign_record() {
        rts_iflsm r{};
        r.index = 9999;
        r.who = 7;
        r.req_code = 9;
        r.in_octets = 55;
        return r;
    }

    // A forwarding-engine context for idx naming tag.
    libstats_ifl_ctx ctx_for(uint32_t idx, uint32_t tag, uint32_t flags = 0) const {
        libstats_ifl_ctx c{};
        c.flags = flags;
        c.index = idx;
        std::memcpy(c.elm, &tag, sizeof tag);
        return c;
    }

    std::vector<asq_elm *> queue() const { return queued_elements(); }

    // The resume of r's SNMP request (its element may be freed by now: only
    // its address is printed).
    std::string resumed(const Req &r) const {
        return "snmpEntry_continue_oev(" + ptr(&oevs[r.n]) + ", " + ptr(r.elm) + ")";
    }

    // Takes whatever is left out and frees it.
    void TearDown() override {
        free_queued_elements();
        PlatformTest::TearDown();
    }

    rts_iflsm *record = reinterpret_cast<rts_iflsm *>(0x1);  // the record-out word
};

}  // namespace rec

#endif
