// The supervised command: the one child the wrapper runs, its launch, its wait and its end.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/failure.h"
#include "lib/supervise/cancel.h"
#include "lib/supervise/child_process.h"

namespace kelvo {

class LaunchPlan;

class Command {
 public:
  Command(std::string path, std::vector<std::string> args, std::shared_ptr<CancelToken> ctx);
  ~Command();  // joins the relay thread if still running
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string Path;
  std::vector<std::string> Args;  // the resolved path, then the words after the command word

  // Args joined with single blanks, unquoted.
  std::string String() const;
  // Makes the launch ready (the child's vectors, its stack) ahead of Start, so that Start has
  // only the clone and the exec left; Start does it itself otherwise. Args stay as they are now.
  void Prepare();
  // Launches the child and starts the relay, which relays every signal from the launch on; at
  // most once. Waits while another command's relay still runs: one relay at a time.
  [[nodiscard]] std::expected<void, Failure> Start();
  // Blocks until the child has ended; succeeds only for exit status 0. Ends the relay.
  [[nodiscard]] std::expected<void, Failure> Wait();

  // The child; null until a successful Start.
  const ChildProcess* Process() const { return process_.get(); }
  // How the child ended; empty until Wait has reaped it.
  const std::optional<ExitState>& State() const { return state_; }

 private:
  [[nodiscard]] std::expected<void, Failure> collect();

  std::shared_ptr<ChildProcess> process_;  // shared with the relay
  std::optional<ExitState> state_;
  std::shared_ptr<CancelToken> ctx_;
  std::unique_ptr<LaunchPlan> plan_;
  bool waited_ = false;
  std::thread relay_;
};

// Resolves the first word on the search path and builds the command; starts nothing.
[[nodiscard]] std::expected<std::unique_ptr<Command>, Failure> NewCommand(
    std::vector<std::string> words);

}  // namespace kelvo
