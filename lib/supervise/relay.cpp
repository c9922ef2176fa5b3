#include "lib/supervise/relay.h"

#include <poll.h>

#include "lib/base/systext.h"
#include "lib/log/default.h"
#include "lib/supervise/reaper.h"
#include "lib/supervise/signals.h"

namespace kelvo {

namespace {

void relay(ChildProcess& process, int sig) {
  if (FactsOf(sig).relay == SignalFacts::Relay::ChildEnd) {
    if (Startup().init) ReapAdopted(process.PID);
    return;
  }
  const std::string name = SignalName(sig);
  if (auto sent = process.Signal(sig); sent) {
    log::Infof("forwarded signal %s", name);
  } else {
    log::Warningf("could not forward signal %s: %s", name, sent.error());
  }
}

// Blocks until a signal is marked or the token is triggered.
void awaitEither(const SignalCapture& capture, const CancelToken& ctx) {
  pollfd fds[2] = {{capture.WakeFd(), POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
    // interrupted by a signal: that one has woken the descriptor, or will be looked at next
  }
}

}  // namespace

void forwardSignals(std::shared_ptr<ChildProcess> process, std::shared_ptr<CancelToken> ctx,
                    std::shared_ptr<SignalCapture> capture) {
  capture->TakeHere();
  log::Debug("starting forwarding signals");
  // Orphans that ended before the capture was in place sent their SIGCHLD to nobody.
  if (Startup().init) ReapAdopted(process->PID);
  // The token is looked at between signals, so that a stream of them cannot hold the relay up.
  while (!ctx->Cancelled()) {
    capture->Drain();
    for (int sig; !ctx->Cancelled() && (sig = capture->TakePending()) != 0;) {
      relay(*process, sig);
    }
    if (!ctx->Cancelled()) awaitEither(*capture, *ctx);
  }
  // The child's end is collected; what was captured until the window closed still gets its turn
  // (and its warning), so that no signal vanishes without a trace.
  for (std::uint64_t rest = capture->Close(); rest != 0; rest &= rest - 1) {
    relay(*process, __builtin_ctzll(rest) + 1);
  }
  log::Debug("stopped forwarding signals");
}

}  // namespace kelvo
