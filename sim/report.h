// tarvo-sim: end checks and the report of one run.
#ifndef TARVO_SIM_REPORT_H
#define TARVO_SIM_REPORT_H

#include "workload.h"

namespace sim {

// Checks the run, prints the report (text or JSON, and the SVG when asked)
// and returns the exit status: 0 when every check passed, else 1.
int report(const RunResult &run, double wall_s);

}  // namespace sim

#endif
