#include "lib/supervise/command.h"

#include <sys/wait.h>

#include <cerrno>
#include <system_error>

#include "lib/log/default.h"
#include "lib/supervise/launch.h"
#include "lib/supervise/lookpath.h"
#include "lib/supervise/relay.h"
#include "lib/supervise/signals.h"

namespace kelvo {

std::expected<std::unique_ptr<Command>, Failure> NewCommand(std::vector<std::string> words) {
  // The doubled "is required" is not a slip: peers and scripts match this text byte for byte.
  if (words.empty()) return std::unexpected(Failure::Plain("a command is required is required"));
  auto path = LookPath(words[0]);
  if (!path) return std::unexpected(path.error());
  auto ctx = CancelToken::New();
  if (!ctx) return std::unexpected(ctx.error());
  words[0] = *path;
  return std::make_unique<Command>(*path, std::move(words), std::move(*ctx));
}

Command::Command(std::string path, std::vector<std::string> args, std::shared_ptr<CancelToken> ctx)
    : Path(std::move(path)), Args(std::move(args)), ctx_(std::move(ctx)) {}

Command::~Command() {
  if (relay_.joinable()) {
    ctx_->Cancel();  // only when Wait never ran: the child is left to itself
    relay_.join();
  }
}

std::string Command::String() const {
  std::string text;
  for (std::size_t i = 0; i < Args.size(); ++i) {
    if (i > 0) text += ' ';
    text += Args[i];
  }
  return text;
}

void Command::Prepare() {
  if (!plan_) plan_ = std::make_unique<LaunchPlan>(Path, Args);
}

std::expected<void, Failure> Command::Start() {
  if (process_) return std::unexpected(Failure::Plain("exec: already started"));
  Prepare();
  auto capture = std::make_shared<SignalCapture>();
  auto pid = plan_->Launch(*capture);
  if (!pid) return std::unexpected(pid.error());
  process_ = std::make_shared<ChildProcess>(*pid);
  log::Noticef("started command `%s`, PID: %d", String(), *pid);
  try {
    relay_ = std::thread(forwardSignals, process_, ctx_, capture);
  } catch (const std::system_error& e) {
    // The child runs already; without a thread for the relay it is still waited for, and the
    // signals act on the wrapper as before the launch.
    capture->Withdraw();
    log::Warningf("could not start forwarding signals: %s", e.what());
  }
  return {};
}

std::expected<void, Failure> Command::collect() {
  if (!process_) return std::unexpected(Failure::Plain("exec: not started"));
  if (waited_) return std::unexpected(Failure::Plain("exec: Wait was already called"));
  waited_ = true;
  const pid_t pid = process_->PID;

  // Wait for the end without reaping, so that the id stays ours until no send is under way.
  bool haveWaitid = true;
  siginfo_t info{};
  {
    // A signal that lands on this thread would be acted on only once the wait returns where the
    // signal machinery defers handlers to a thread's next library call (ThreadSanitizer does).
    BlockRelayedSignals toRelay;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      if (errno != ENOSYS) return std::unexpected(Failure::Syscall("waitid", errno));
      haveWaitid = false;
      break;
    }
  }
  if (haveWaitid) process_->MarkDone();

  int status = 0;
  pid_t reaped;
  while ((reaped = wait4(pid, &status, 0, nullptr)) < 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    if (!haveWaitid) process_->MarkDone();
    return std::unexpected(Failure::Syscall("wait", err));
  }
  if (!haveWaitid) process_->MarkDone();
  state_ = ExitState{reaped, static_cast<std::uint32_t>(status)};
  if (!state_->Success()) return std::unexpected(Failure::Exit(*state_));
  return {};
}

std::expected<void, Failure> Command::Wait() {
  auto result = collect();
  ctx_->Cancel();
  // "<nil>" for an end that was never collected is the fixed text that log readers expect.
  log::Noticef("command terminated: %s", state_ ? state_->String() : std::string("<nil>"));
  return result;
}

}  // namespace kelvo
