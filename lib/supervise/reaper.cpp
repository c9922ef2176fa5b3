#include "lib/supervise/reaper.h"

#include <sys/wait.h>

#include <cerrno>

namespace kelvo {

void ReapAdopted(pid_t job) {
  while (true) {
    // A look without reaping, so that the job stays waitable for its own wait.
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return;  // no child left
    }
    const pid_t pid = info.si_pid;
    if (pid == 0 || pid == job) return;
    while (waitpid(pid, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace kelvo
