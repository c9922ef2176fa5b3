// Failures are values: what went wrong while resolving, launching or waiting for the child.
// Each kind has a text and public members, in order, that encoders walk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/text/escape.h"  // Quote, for the words that failure texts name

namespace kelvo {

// How a child ended, as the wait call reported it.
struct ExitState {
  pid_t PID = 0;
  std::uint32_t Status = 0;  // raw wait status

  bool Exited() const;
  int ExitCode() const;  // 0..255 after a normal exit, else -1
  bool Success() const;
  std::string String() const;  // "exit status 3", "signal: killed (core dumped)"
};

struct FailureMember;

// A cheap-to-copy handle on an immutable failure of one kind.
class Failure {
 public:
  enum class Kind { Plain, Lookup, Path, Syscall, Exit, Errno };

  static Failure Plain(std::string text);
  static Failure Lookup(std::string name, Failure err);
  static Failure Path(std::string op, std::string path, int err);
  static Failure Syscall(std::string syscall, int err);
  static Failure Exit(ExitState state);
  static Failure Errno(int err);  // the bare system error number

  Kind kind() const;
  std::string String() const;  // the failure's text

  // The public members in order: Lookup {Name, Err}, Path {Op, Path, Err}, Syscall {Syscall, Err},
  // Exit {Stderr (always null)}, Plain and Errno none.
  std::vector<FailureMember> Members() const;

  // The error number of an Errno failure.
  std::optional<int> errnoValue() const;
  // The system's error number that a Syscall, Path or Errno failure carries.
  std::optional<int> systemError() const;
  // The end that an Exit failure carries.
  const ExitState* exitState() const;

  struct Impl;

 private:
  explicit Failure(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// A list of bytes that is absent (the Stderr of an exit failure).
struct NullBytes {};
// A system error number held as a member (encoded as a plain number).
struct ErrnoValue {
  int value;
};

struct FailureMember {
  std::string name;
  std::variant<std::string, ErrnoValue, Failure, NullBytes> value;
};

// Every call that can fail returns std::expected<T, Failure>, with void where there is no value,
// so that `if (result)` always means it succeeded. A result dropped on purpose goes through
// IgnoreError, where nothing could be done with a failure (closing on the way out).
template <class T>
void IgnoreError(const std::expected<T, Failure>&) {}

}  // namespace kelvo
