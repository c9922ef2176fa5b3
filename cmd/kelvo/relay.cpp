#include "cmd/kelvo/relay.h"

#include <poll.h>

#include "cmd/kelvo/signals.h"
#include "cmd/kelvo/systext.h"
#include "lib/log/default.h"

namespace kelvo {

namespace {

void relay(ChildProcess& process, int sig) {
  if (sig == SIGCHLD) return;  // our own child's end, not news for it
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

void forwardSignals(std::shared_ptr<ChildProcess> process, std::shared_ptr<CancelToken> ctx) {
  {
    SignalCapture capture;
    log::Debug("starting forwarding signals");
    for (;;) {
      capture.Drain();
      while (!ctx->Cancelled()) {
        const int sig = capture.TakePending();
        if (sig == 0) break;
        relay(*process, sig);
      }
      if (ctx->Cancelled()) {
        // The child's end is collected: one last round for what is pending now, so that a
        // stream of signals cannot keep the relay from stopping.
        for (std::uint64_t rest = capture.TakeAll(); rest != 0; rest &= rest - 1) {
          relay(*process, __builtin_ctzll(rest) + 1);
        }
        break;
      }
      awaitEither(capture, *ctx);
    }
  }
  log::Debug("stopped forwarding signals");
}

}  // namespace kelvo
