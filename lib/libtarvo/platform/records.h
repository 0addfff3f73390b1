/**
 * @file
 * Records exchanged with the two statistics libraries: the logical-interface
 * and physical-interface statistics messages and the forwarding-engine
 * request contexts. Their byte layouts are fixed; the asserts below hold them.
 *
 * The element field of each record is a 32-bit tag that names the request's
 * queue element; the statistics sources return it unchanged with the reply.
 * The counters are read only by the requester's statistics callbacks.
 */
#ifndef TARVO_PLATFORM_RECORDS_H
#define TARVO_PLATFORM_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define TARVO_LAYOUT_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define TARVO_LAYOUT_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/** Holds a field of a fixed layout at its byte offset and width on every
 * target: a width that followed the pointer size, or padding that followed a
 * target's alignment rules, fails the build there. */
#define TARVO_LAYOUT_FIELD(rec, field, offset, width)             \
    TARVO_LAYOUT_ASSERT(offsetof(rec, field) == (offset) &&       \
                            sizeof(((rec *)0)->field) == (width), \
                        #rec "." #field " at byte " #offset ", " #width " bytes")
/** Holds the width of a field of a record whose offsets differ between
 * targets (one that holds addresses). */
#define TARVO_WIDTH_ASSERT(rec, field, width) \
    TARVO_LAYOUT_ASSERT(sizeof(((rec *)0)->field) == (width), #rec "." #field " is " #width " bytes")

/** Logical-interface statistics message; interface-set replies share it. */
typedef struct rts_iflsm {
    uint8_t hdr[6];       /**< message header */
    uint8_t req_code;     /**< 6: request code, echoed from the request */
    uint8_t pad7;         /**< 7: padding */
    uint64_t in_octets;   /**< 8: octets received */
    uint64_t out_octets;  /**< 16: octets sent */
    int16_t error;        /**< 24: error of the fetch */
    uint8_t pad26[6];     /**< 26: padding */
    uint32_t index;       /**< 32: logical-interface or interface-set index */
    uint8_t pad36[2];     /**< 36: padding */
    uint8_t who;          /**< 38: requester identity, echoed */
    uint8_t pad39;        /**< 39: padding */
    uint64_t in_packets;  /**< 40: packets received */
    uint64_t out_packets; /**< 48: packets sent */
    uint64_t errors;      /**< 56: errors */
    uint32_t pad64;       /**< 64: padding */
    uint32_t elm;         /**< 68: the request's element tag */
} rts_iflsm;

TARVO_LAYOUT_FIELD(rts_iflsm, hdr, 0, 6);
TARVO_LAYOUT_FIELD(rts_iflsm, req_code, 6, 1);
TARVO_LAYOUT_FIELD(rts_iflsm, in_octets, 8, 8);
TARVO_LAYOUT_FIELD(rts_iflsm, out_octets, 16, 8);
TARVO_LAYOUT_FIELD(rts_iflsm, error, 24, 2);
TARVO_LAYOUT_FIELD(rts_iflsm, index, 32, 4);
TARVO_LAYOUT_FIELD(rts_iflsm, who, 38, 1);
TARVO_LAYOUT_FIELD(rts_iflsm, in_packets, 40, 8);
TARVO_LAYOUT_FIELD(rts_iflsm, out_packets, 48, 8);
TARVO_LAYOUT_FIELD(rts_iflsm, errors, 56, 8);
TARVO_LAYOUT_FIELD(rts_iflsm, elm, 68, 4);
TARVO_LAYOUT_ASSERT(sizeof(rts_iflsm) == 72, "iflsm size");

/** Physical-interface statistics message. */
typedef struct rts_ifdsm {
    uint8_t hdr[6];       /**< message header */
    uint8_t req_code;     /**< 6: request code, echoed */
    uint8_t pad7;         /**< 7: padding */
    uint64_t in_octets;   /**< 8: octets received */
    uint64_t out_octets;  /**< 16: octets sent */
    int16_t error;        /**< 24: error of the fetch */
    uint16_t index;       /**< 26: physical-interface index */
    uint8_t who;          /**< 28: requester identity, echoed */
    uint8_t pad29[3];     /**< 29: padding */
    uint64_t in_packets;  /**< 32: packets received */
    uint64_t out_packets; /**< 40: packets sent */
    uint64_t in_errors;   /**< 48: input errors */
    uint64_t out_errors;  /**< 56: output errors */
    uint32_t pad64;       /**< 64: padding */
    uint32_t elm;         /**< 68: the request's element tag */
} rts_ifdsm;

TARVO_LAYOUT_FIELD(rts_ifdsm, hdr, 0, 6);
TARVO_LAYOUT_FIELD(rts_ifdsm, req_code, 6, 1);
TARVO_LAYOUT_FIELD(rts_ifdsm, in_octets, 8, 8);
TARVO_LAYOUT_FIELD(rts_ifdsm, out_octets, 16, 8);
TARVO_LAYOUT_FIELD(rts_ifdsm, error, 24, 2);
TARVO_LAYOUT_FIELD(rts_ifdsm, index, 26, 2);
TARVO_LAYOUT_FIELD(rts_ifdsm, who, 28, 1);
TARVO_LAYOUT_FIELD(rts_ifdsm, in_packets, 32, 8);
TARVO_LAYOUT_FIELD(rts_ifdsm, out_packets, 40, 8);
TARVO_LAYOUT_FIELD(rts_ifdsm, in_errors, 48, 8);
TARVO_LAYOUT_FIELD(rts_ifdsm, out_errors, 56, 8);
TARVO_LAYOUT_FIELD(rts_ifdsm, elm, 68, 4);
TARVO_LAYOUT_ASSERT(sizeof(rts_ifdsm) == 72, "ifdsm size");

/** Bit of a context's flags word: the forwarding engine ran out of transfer
 * credits and fetched nothing. */
#define LIBSTATS_CTX_NO_CREDITS 0x08000000u

/** Forwarding-engine context of a logical-interface request. The element tag
 * is kept as bytes in the platform's byte order: it may be unaligned. */
typedef struct libstats_ifl_ctx {
    uint8_t hdr[12];  /**< 0: context header */
    uint32_t flags;   /**< 12: flags word (LIBSTATS_CTX_NO_CREDITS) */
    uint32_t index;   /**< 16: logical-interface index of the request */
    uint8_t pad20[4]; /**< 20: padding */
    uint8_t elm[4];   /**< 24: the request's element tag */
} libstats_ifl_ctx;

TARVO_LAYOUT_FIELD(libstats_ifl_ctx, hdr, 0, 12);
TARVO_LAYOUT_FIELD(libstats_ifl_ctx, flags, 12, 4);
TARVO_LAYOUT_FIELD(libstats_ifl_ctx, index, 16, 4);
TARVO_LAYOUT_FIELD(libstats_ifl_ctx, elm, 24, 4);
TARVO_LAYOUT_ASSERT(sizeof(libstats_ifl_ctx) == 28, "ifl context size");

/** Forwarding-engine context of an interface-set request. */
typedef struct libstats_iflset_ctx {
    uint8_t hdr[4];   /**< 0: context header */
    uint32_t flags;   /**< 4: flags word (LIBSTATS_CTX_NO_CREDITS) */
    uint32_t index;   /**< 8: interface-set index of the request */
    uint8_t pad12[4]; /**< 12: padding */
    uint8_t elm[4];   /**< 16: the request's element tag */
} libstats_iflset_ctx;

TARVO_LAYOUT_FIELD(libstats_iflset_ctx, hdr, 0, 4);
TARVO_LAYOUT_FIELD(libstats_iflset_ctx, flags, 4, 4);
TARVO_LAYOUT_FIELD(libstats_iflset_ctx, index, 8, 4);
TARVO_LAYOUT_FIELD(libstats_iflset_ctx, elm, 16, 4);
TARVO_LAYOUT_ASSERT(sizeof(libstats_iflset_ctx) == 20, "iflset context size");

#ifdef __cplusplus
}
#endif

#endif
