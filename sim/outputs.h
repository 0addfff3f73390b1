// tarvo-sim: the run's output files (--svg, --trace, --log, --timeline).
// Each is written under a temporary name beside its path and renamed onto
// the path only when the run has finished it, so that an interrupted or
// failed run leaves no half-written file; an interrupted run also removes an
// older file at the path, which would otherwise pass for this run's.
#ifndef TARVO_SIM_OUTPUTS_H
#define TARVO_SIM_OUTPUTS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace sim::outputs {

// Why path cannot be written (a missing folder, a directory, no
// permission), or empty when it can.
std::string unwritable(const std::string &path);

// The temporary name the output of option is written to until it is done.
std::string begin(const char *option, const std::string &path);
// Opens the temporary file of option for writing; null (with the reason
// printed) when that fails.
FILE *open(const char *option, const std::string &path);

// Renames every finished output onto its path. False when one failed (the
// reason is printed).
bool commit_all();
// An interrupted run: removes every temporary file and every older file at
// an output's path. Returns what was done, one line per output.
std::vector<std::string> discard_all();

struct Written {
    std::string option, path;
    uint64_t bytes;
};
// The outputs committed, with their sizes.
const std::vector<Written> &written();

}  // namespace sim::outputs

#endif
