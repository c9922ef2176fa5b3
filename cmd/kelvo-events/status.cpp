/*
 * Prints the last event stored for the subjects asked about, then ends. Status checks the options
 * and settings before it connects, and then takes one of two paths. Wildcards, JSON, Prometheus
 * output or an empty list of subjects go through matchingLines, which reads a chain from a source;
 * plain subjects need just one connection and its Last. Either way the text is built whole and
 * written in one go, so a failure on the way prints no partial answer.
 */
#include <unistd.h>

#include <algorithm>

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
  // The timestamp counts nanoseconds from the same epoch as the system clock, so the two can be
  // subtracted directly.
  const auto age = now.time_since_epoch() - std::chrono::nanoseconds(message.Timestamp);
  // The limit itself still counts: with a window of 60 s, an event exactly 60 s old gets no mark
  // and one of 61 s does. A timestamp ahead of this clock gives a negative age and no mark either.
  if (age <= *window) return {};
  return " [outside KELVO_WAIT_MAX_AGE " + DurationText(*window) + ": a gate does not count it]";
}

// The last event of each job matching a wildcard, from every stream that captures one.
std::expected<std::string, Failure> matchingLines(const Options& options,
                                                  const TransportChoice& choice,
                                                  std::optional<std::chrono::seconds> window) {
  auto source = ConnectSource(options, choice);
  if (!source) return std::unexpected(source.error());
  auto chain = (*source)->Read(options.subjects);
  if (!chain) return std::unexpected(chain.error());
  // JSON wins when both formats are asked for. Neither carries the window's mark, which belongs to
  // the text lines alone.
  if (options.json) return chain::JobsJSON(*chain);
  if (options.prometheus) return chain::Prometheus(*chain);
  const auto now = std::chrono::system_clock::now();
  std::string lines;
  for (const auto& job : chain->jobs) {
    lines += job.last ? StatusLine(*job.last, now) + outsideWindow(*job.last, window, now)
                      : NoEventLine(job.subject);
    lines += '\n';
  }
  // A subject that matched no job would otherwise leave no trace in the output, so it gets a line
  // of its own under the name as it was typed.
  for (const auto& subject : options.subjects) {
    if (std::ranges::none_of(chain->jobs, [&](const chain::Job& job) {
          return chain::SubjectWithin(job.subject, subject);
        })) {
      lines += NoEventLine(subject) + '\n';
    }
  }
  return lines;
}

}  // namespace

int Status(const Options& options, const Environment& env) {
  auto choice = TransportFrom(env);
  if (!choice) return Fail(choice.error());
  if (options.subjects.empty()) {
    // Without subjects the answer has to come from the chain, so the transport is checked first,
    // and the error adds the other way out, which is to name subjects.
    if (auto ok = NeedsJetStream(options.json ? "status --json" : "status --prometheus", *choice);
        !ok) {
      return Fail(Failure::Plain(ok.error().String() + "; name the subjects"));
    }
  }
  if (auto checked = CheckFilters(options, *choice); !checked) return Fail(checked.error());
  const auto window = DurationSetting(env, "KELVO_WAIT_MAX_AGE");
  if (!window) return Fail(window.error());
  const bool wildcard = std::ranges::any_of(options.subjects, chain::IsWildcard);
  // The empty list must take this path: the loop over subjects further down would print nothing
  // for it.
  if (wildcard || options.json || options.prometheus || options.subjects.empty()) {
    auto lines = matchingLines(options, *choice, *window);
    if (!lines) return Fail(lines.error());
    return log::DescriptorStream(STDOUT_FILENO).Write(*lines) ? 0 : kExitFailure;
  }
  auto conn = Connect(options, *choice, "");
  if (!conn) return Fail(conn.error());
  auto last = (*conn)->Last(options.subjects);
  // Closed before the result is looked at, so that a failed query closes the connection too.
  IgnoreError((*conn)->Close());
  if (!last) return Fail(last.error());
  const auto now = std::chrono::system_clock::now();
  std::string lines;
  // Answers are matched to subjects by position, so Last must return one entry per subject in the
  // order given; an empty entry means no event.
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
