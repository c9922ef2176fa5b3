// Creating the child: it runs path with args in the wrapper's streams, environment, working
// directory and process group, with a clean signal state and no descriptor of the wrapper's own.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/failure.h"

namespace kelvo {

class SignalCapture;

// A launch made ready ahead of time: the child's argument and environment vectors, its signal
// state and the stack of the child routine. A gate that opens then has only the clone and the
// exec left before the child runs.
class LaunchPlan {
 public:
  LaunchPlan(std::string path, std::vector<std::string> args);
  ~LaunchPlan();
  LaunchPlan(const LaunchPlan&) = delete;
  LaunchPlan& operator=(const LaunchPlan&) = delete;

  // The child's id, or the failure of its creation or of its exec (reported before return), as
  // a "fork/exec PATH: ..." failure. Opens capture just before the child can run, so that every
  // signal that reaches the wrapper while the child exists is the relay's; a failed launch
  // withdraws it.
  [[nodiscard]] std::expected<pid_t, Failure> Launch(SignalCapture& capture);

 private:
  struct Ready;
  std::unique_ptr<Ready> ready_;
};

}  // namespace kelvo
