// Fuzz target: operation sequences. The input is decoded into requests of
// every kind and road, replies (right, wrong, duplicate, late), clock moves,
// sweeps, switch flips, validation answers and repeated requests for queued
// elements; the reference model is checked after every step.

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fz::Bytes in{data, size};
    fz::begin();
    while (!in.empty()) fz::step(in, fz::kStepAll);
    fz::end();
    return 0;
}
