// As PID 1 (a container's entry point) the wrapper is the parent of every orphan in its
// namespace; nobody else will collect them once they end.
#pragma once

#include <sys/types.h>

namespace kelvo {

// Reaps every ended child but job, which its own wait collects. Stops at the job when it has
// ended: the kernel reports ended children one at a time, and the job's end comes first then.
void ReapAdopted(pid_t job);

}  // namespace kelvo
