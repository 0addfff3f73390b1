// Recording doubles of the two statistics libraries: every call is journaled
// with its arguments; answers and stored records are scripted per test.

#include "recording_platform.h"

using rec::fmt;
using rec::platform;
using rec::ptr;

namespace {

// Stands in for the statistics sources by writing each call to the shared journal and then
// returning the next answer scripted under the function's name, or 0 when none is left. The
// register, connect and disconnect calls first check their handle or session and refuse a bad one
// without using up an answer. The asynchronous fetches only report whether the request was
// accepted: no reply is delivered from here, so a test has to call the reply handler itself.
void journal(const std::string &line) { platform().journal.push_back(line); }

// Shows the index behind the pointer, so 42 reads "&42", and the line stays the same wherever the
// caller keeps its variable.
std::string idx_at(const uint32_t *idx) {
    return idx != nullptr ? fmt("&%u", *idx) : std::string("(null idx)");
}

const char *name_or_null(const char *name) { return name != nullptr ? name : "(null name)"; }

// What a source answers for a call it refuses (a null or unknown handle or
// session), as the journal shows it.
constexpr int kRefused = 22;
int refused(const char *fn) {
    // This is a second line, after the one for the call itself, so a test can tell a refusal from
    // a scripted answer that happens to have the same value.
    journal(std::string(fn) + " refused");
    return kRefused;
}

}  // namespace

extern "C" {

// ---- routing-socket statistics library --------------------------------------

rtslib_handle *rtslib_open(int kind) {
    journal(fmt("rtslib_open(%d)", kind));
    // Null unless the test sets open_answer; the register calls below would then refuse that
    // handle.
    return platform().open_answer;
}

int rtslib_iflsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_iflsm_reply_fn fn) {
    // The function's address is part of the line, so a test can check which reply handler was
    // registered.
    journal("rtslib_iflsm_async_kernel_register(" + ptr(h) + ", " + std::to_string(zero) + ", " +
            ptr(reinterpret_cast<void *>(fn)) + ")");
    if (h == nullptr || fn == nullptr) return refused("rtslib_iflsm_async_kernel_register");
    return rec::answer("rtslib_iflsm_async_kernel_register");
}

int rtslib_ifdsm_async_kernel_register(rtslib_handle *h, int zero, rtslib_ifdsm_reply_fn fn) {
    journal("rtslib_ifdsm_async_kernel_register(" + ptr(h) + ", " + std::to_string(zero) + ", " +
            ptr(reinterpret_cast<void *>(fn)) + ")");
    if (h == nullptr || fn == nullptr) return refused("rtslib_ifdsm_async_kernel_register");
    return rec::answer("rtslib_ifdsm_async_kernel_register");
}

int __rtslib_iflsm_get_by_index(rtslib_handle *h, uint32_t *idx, uint8_t who, uint8_t req,
                                rts_iflsm **out) {
    journal("__rtslib_iflsm_get_by_index(" + ptr(h) + ", " + idx_at(idx) +
            fmt(", %u, %u)", who, req));
    int rc = rec::answer("__rtslib_iflsm_get_by_index");
    // The record is handed over only on answer 0; otherwise *out keeps its old value. With nothing
    // scripted the fetch succeeds and stores ifl_fetch_record, which is null by default, so
    // success alone does not promise a record.
    if (rc == 0) *out = platform().ifl_fetch_record;
    return rc;
}

int rtslib_ifdsm_get_by_index(rtslib_handle *h, uint32_t idx, uint8_t who, uint8_t req,
                              rts_ifdsm **out) {
    journal("rtslib_ifdsm_get_by_index(" + ptr(h) + fmt(", %u, %u, %u)", idx, who, req));
    int rc = rec::answer("rtslib_ifdsm_get_by_index");
    // Same rule as the logical-interface fetch above, with its own record; here the index comes by
    // value.
    if (rc == 0) *out = platform().ifd_fetch_record;
    return rc;
}

int async_rtslib_iflsm_get_by_index_kernel(rtslib_handle *h, uint32_t *idx, const char *name,
                                           uint8_t who, uint8_t req, uint32_t elm_tag) {
    // The tag is written out as "tag N", which lets a test match the request to the element whose
    // key carries that tag.
    journal("async_rtslib_iflsm_get_by_index_kernel(" + ptr(h) + ", " + idx_at(idx) + ", " +
            name_or_null(name) + fmt(", %u, %u, tag %u)", who, req, elm_tag));
    return rec::answer("async_rtslib_iflsm_get_by_index_kernel");
}

int async_rtslib_ifdsm_get_by_index_kernel(rtslib_handle *h, uint32_t pass, uint32_t idx,
                                           const char *name, uint8_t who, uint8_t req,
                                           uint32_t elm_tag) {
    journal("async_rtslib_ifdsm_get_by_index_kernel(" + ptr(h) + fmt(", %u, %u, ", pass, idx) +
            name_or_null(name) + fmt(", %u, %u, tag %u)", who, req, elm_tag));
    return rec::answer("async_rtslib_ifdsm_get_by_index_kernel");
}

void rtslib_msg_free(rtslib_handle *h, void *msg) {
    // Nothing is released, so a test can pass a record of its own, even one on the stack, and
    // reuse it afterwards. Freeing a message twice shows only as two journal lines.
    journal("rtslib_msg_free(" + ptr(h) + ", " + ptr(msg) + ")");
}

// ---- forwarding-engine statistics library ------------------------------------

// A session is made only for a configuration on the current event loop; the
// session calls refuse any session that libstats_create did not make.
libstats_session *libstats_create(libstats_session_cfg *cfg) {
    journal("libstats_create()");
    // Copied before the check, so the configuration can be examined even when the session is
    // refused.
    platform().last_cfg = *cfg;
    // The context must lead back to the loop that reset() made current; one from an earlier loop
    // or left unset fails the test here and yields no session.
    if (evlib::from_context(cfg->sc_ev_ctx) != platform().loop) {
        ADD_FAILURE() << "libstats_create given an unknown event context";
        return nullptr;
    }
    // Remembering the session is what makes connect and disconnect accept it. With a null
    // create_answer this stays null, and both calls go on refusing.
    platform().created_session = platform().create_answer;
    return platform().create_answer;
}

int libstats_connect(libstats_session *sess) {
    journal("libstats_connect(" + ptr(sess) + ")");
    if (sess == nullptr || sess != platform().created_session) return refused("libstats_connect");
    return rec::answer("libstats_connect");
}

int libstats_disconnect(libstats_session *sess) {
    journal("libstats_disconnect(" + ptr(sess) + ")");
    // The session stays remembered after a disconnect, so a later connect or a second disconnect
    // is answered from the script and not refused.
    if (sess == nullptr || sess != platform().created_session) return refused("libstats_disconnect");
    return rec::answer("libstats_disconnect");
}

int libstats_rtslib_async_iflsm_get_by_index(libstats_session *sess, uint32_t pass,
                                             uint32_t *idx, uint8_t who, uint8_t req, int zero,
                                             uint32_t elm_tag) {
    // Unlike connect and disconnect, the fetches do not check the session; its pointer is only
    // journaled, so a test must compare it there.
    journal("libstats_rtslib_async_iflsm_get_by_index(" + ptr(sess) + fmt(", %u, ", pass) +
            idx_at(idx) + fmt(", %u, %u, %d, tag %u)", who, req, zero, elm_tag));
    return rec::answer("libstats_rtslib_async_iflsm_get_by_index");
}

int libstats_rtslib_async_iflsm_get_by_index_subtype(libstats_session *sess, uint32_t pass,
                                                     uint32_t *idx, uint8_t who, uint8_t req,
                                                     uint32_t elm_tag, uint8_t subtype) {
    // The subtype comes last, after the tag, and answers are scripted under this longer name,
    // apart from those of the plain fetch.
    journal("libstats_rtslib_async_iflsm_get_by_index_subtype(" + ptr(sess) + fmt(", %u, ", pass) +
            idx_at(idx) + fmt(", %u, %u, tag %u, %u)", who, req, elm_tag, subtype));
    return rec::answer("libstats_rtslib_async_iflsm_get_by_index_subtype");
}

int libstats_async_iflsetsm_get_by_index(libstats_session *sess, uint32_t pass, uint32_t elm_tag,
                                         uint32_t *idx, int zero, uint32_t pass2, uint8_t who,
                                         uint8_t req) {
    // The tag stands before the index here, as in the argument list. Pass 1, tag 9, index 42, zero
    // 0, pass2 2, who 3 and req 4 give ", 1, tag 9, &42, 0, 2, 3, 4)" after the session pointer.
    journal("libstats_async_iflsetsm_get_by_index(" + ptr(sess) +
            fmt(", %u, tag %u, ", pass, elm_tag) + idx_at(idx) +
            fmt(", %d, %u, %u, %u)", zero, pass2, who, req));
    return rec::answer("libstats_async_iflsetsm_get_by_index");
}

}  // extern "C"
