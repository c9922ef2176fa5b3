/*
 * Builds and reads failure values. Each factory makes one Impl, fills the fields its kind uses and
 * moves it into a Failure, whose pointer is to const, so copies share it and nothing alters it
 * afterwards. Readers look at the kind first, since the same text and err fields mean different
 * things from kind to kind. A Lookup holds another Failure as its cause, which String() follows
 * recursively, and an Exit holds an ExitState, which decodes the raw wait status.
 */
#include "lib/base/failure.h"

#include <sys/wait.h>

#include <utility>

#include "lib/base/systext.h"

namespace kelvo {

// Fields that a kind does not use keep their defaults, so kind must be read before the others mean
// anything.
struct Failure::Impl {
  explicit Impl(Kind k) : kind(k) {}
  Kind kind;
  std::string text;              // Plain: the text; Lookup: Name; Path: Op; Syscall: Syscall
  std::string path;              // Path: Path
  int err = 0;                   // Path, Syscall, Errno
  std::optional<Failure> cause;  // Lookup: Err
  ExitState state;               // Exit
};

bool ExitState::Exited() const {
  return WIFEXITED(Status);
}

// A status of 768 (3 << 8) gives 3; a status of 9, an end by signal 9, gives -1, so Success() is
// false for a child that a signal killed.
int ExitState::ExitCode() const {
  return Exited() ? WEXITSTATUS(Status) : -1;
}

bool ExitState::Success() const {
  return ExitCode() == 0;
}

std::string ExitState::String() const {
  const int status = static_cast<int>(Status);
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  // Not reported by a wait without WUNTRACED/WCONTINUED, but a raw status may still carry them.
  if (WIFSTOPPED(status)) return "stop signal: " + SignalName(WSTOPSIG(status));
  if (WIFCONTINUED(status)) return "continued";
  return "exit status unknown";
}

Failure Failure::Plain(std::string text) {
  auto f = std::make_shared<Impl>(Kind::Plain);
  f->text = std::move(text);
  return Failure(std::move(f));
}

Failure Failure::Lookup(std::string name, Failure err) {
  auto f = std::make_shared<Impl>(Kind::Lookup);
  f->text = std::move(name);
  f->cause = std::move(err);
  return Failure(std::move(f));
}

Failure Failure::Path(std::string op, std::string path, int err) {
  auto f = std::make_shared<Impl>(Kind::Path);
  f->text = std::move(op);
  f->path = std::move(path);
  f->err = err;
  return Failure(std::move(f));
}

Failure Failure::Syscall(std::string syscall, int err) {
  auto f = std::make_shared<Impl>(Kind::Syscall);
  f->text = std::move(syscall);
  f->err = err;
  return Failure(std::move(f));
}

Failure Failure::Exit(ExitState state) {
  auto f = std::make_shared<Impl>(Kind::Exit);
  f->state = state;
  return Failure(std::move(f));
}

Failure Failure::Errno(int err) {
  auto f = std::make_shared<Impl>(Kind::Errno);
  f->err = err;
  return Failure(std::move(f));
}

Failure::Kind Failure::kind() const {
  return impl_->kind;
}

std::string Failure::String() const {
  const Impl& f = *impl_;
  switch (f.kind) {
    case Kind::Plain:
      return f.text;
    case Kind::Lookup:
      return "exec: " + Quote(f.text) + ": " + f.cause->String();
    case Kind::Path:
      return f.text + " " + f.path + ": " + ErrnoText(f.err);
    case Kind::Syscall:
      return f.text + ": " + ErrnoText(f.err);
    case Kind::Exit:
      return f.state.String();
    case Kind::Errno:
      return ErrnoText(f.err);
  }
  // The switch covers the whole enum, so this is reached only with a value outside it.
  return f.text;
}

std::vector<FailureMember> Failure::Members() const {
  const Impl& f = *impl_;
  switch (f.kind) {
    case Kind::Lookup:
      // The cause goes in as a whole Failure, so an encoder can walk its members in turn; the
      // kinds below give a bare number instead.
      return {{"Name", f.text}, {"Err", *f.cause}};
    case Kind::Path:
      return {{"Op", f.text}, {"Path", f.path}, {"Err", ErrnoValue{f.err}}};
    case Kind::Syscall:
      return {{"Syscall", f.text}, {"Err", ErrnoValue{f.err}}};
    case Kind::Exit:
      return {{"Stderr", NullBytes{}}};
    case Kind::Plain:
    case Kind::Errno:
      break;
  }
  return {};
}

// A Lookup yields nullopt even when its cause carries a number: the cause is not searched.
std::optional<int> Failure::systemError() const {
  switch (impl_->kind) {
    case Kind::Path:
    case Kind::Syscall:
    case Kind::Errno:
      return impl_->err;
    default:
      return std::nullopt;
  }
}

std::optional<int> Failure::errnoValue() const {
  if (impl_->kind != Kind::Errno) return std::nullopt;
  return impl_->err;
}

// The pointer leads into the shared Impl, so it stays valid only while some copy of this Failure
// lives.
const ExitState* Failure::exitState() const {
  return impl_->kind == Kind::Exit ? &impl_->state : nullptr;
}

}  // namespace kelvo
