// Fuzz target: reply intake. A queue holding requests of every kind (logical
// interfaces and interface sets under kind 0, physical interfaces under kind
// 1) is fed kernel messages, forwarding-engine records and contexts built
// from the input: tags often those of queued requests, sometimes random;
// indices, who, request codes, errors, flags, missing records and contexts
// and error ids as the input says. The model is checked after every reply.

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Bytes in{data, size};
    fz::begin();
    const int requests = 3 + in.u8() % 8;
    for (int i = 0; i < requests; i++) fz::step_request(in, true);
    while (!in.empty()) fz::step(in, fz::kStepReply | fz::kStepValidate | fz::kStepSwitch);
    fz::end();
    return 0;
}
