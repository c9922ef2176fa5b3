#include <unistd.h>

#include "cmd/kelvo-events/commands.h"
#include "cmd/kelvo-events/connect.h"
#include "cmd/kelvo-events/event_line.h"
#include "lib/base/duration.h"
#include "lib/events/events.h"
#include "lib/log/writer.h"

namespace kelvo::events {
namespace {

// A success a waiting job with the same KELVO_WAIT_MAX_AGE would not count: the usual reason why
// it still waits although the channel's last event is a success.
std::string outsideWindow(const Message& message, std::optional<std::chrono::seconds> window,
                          std::chrono::system_clock::time_point now) {
  if (!window) return {};
  auto event = Decode(message.Data);
  if (!event || !event->Terminated || !event->Terminated->Success) return {};
  const auto age = now.time_since_epoch() - std::chrono::nanoseconds(message.Timestamp);
  if (age <= *window) return {};
  return " [outside KELVO_WAIT_MAX_AGE " + DurationText(*window) + ": a gate does not count it]";
}

}  // namespace

int Status(const Options& options, const Environment& env) {
  auto choice = TransportFrom(env);
  if (!choice) return Fail(choice.error());
  if (auto checked = CheckSubjects(options, *choice); !checked) return Fail(checked.error());
  const auto window = DurationSetting(env, "KELVO_WAIT_MAX_AGE");
  if (!window) return Fail(window.error());
  auto conn = Connect(options, *choice, "");
  if (!conn) return Fail(conn.error());
  auto last = (*conn)->Last(options.subjects);
  IgnoreError((*conn)->Close());
  if (!last) return Fail(last.error());
  const auto now = std::chrono::system_clock::now();
  std::string lines;
  for (std::size_t i = 0; i < options.subjects.size(); ++i) {
    const auto& message = (*last)[i];
    lines += message ? StatusLine(*message, now) + outsideWindow(*message, *window, now)
                     : NoEventLine(options.subjects[i]);
    lines += '\n';
  }
  if (!log::DescriptorStream(STDOUT_FILENO).Write(lines)) return kExitFailure;
  return 0;
}

}  // namespace kelvo::events
