// The relay: while the child runs, every signal that reaches the wrapper is sent on to it.
#pragma once

#include <memory>

#include "lib/supervise/cancel.h"
#include "lib/supervise/child_process.h"

namespace kelvo {

// Runs on the calling thread until ctx is triggered. Pending signals are sent lowest first;
// none is dropped: one that arrives while another is being sent waits for its turn.
void forwardSignals(std::shared_ptr<ChildProcess> process, std::shared_ptr<CancelToken> ctx);

}  // namespace kelvo
