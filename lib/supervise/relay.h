// The relay: while the child runs, every signal that reaches the wrapper is sent on to it.
#pragma once

#include <memory>

#include "lib/supervise/cancel.h"
#include "lib/supervise/child_process.h"
#include "lib/supervise/signals.h"

namespace kelvo {

// Runs on the calling thread until ctx is triggered. capture is the window that the launch opened;
// what it marked before the relay ran is relayed first. Pending signals are sent lowest first;
// none is dropped: one that arrives while another is being sent waits for its turn.
void forwardSignals(std::shared_ptr<ChildProcess> process, std::shared_ptr<CancelToken> ctx,
                    std::shared_ptr<SignalCapture> capture);

}  // namespace kelvo
