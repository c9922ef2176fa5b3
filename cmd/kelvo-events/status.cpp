#include <unistd.h>

#include "cmd/kelvo-events/commands.h"
#include "cmd/kelvo-events/connect.h"
#include "cmd/kelvo-events/event_line.h"
#include "lib/log/writer.h"

namespace kelvo::events {

int Status(const Options& options, const Environment& env) {
  auto choice = TransportFrom(env);
  if (!choice) return Fail(choice.error());
  if (auto checked = CheckSubjects(options, *choice); !checked) return Fail(checked.error());
  auto conn = Connect(options, *choice, "");
  if (!conn) return Fail(conn.error());
  auto last = (*conn)->Last(options.subjects);
  IgnoreError((*conn)->Close());
  if (!last) return Fail(last.error());
  const auto now = std::chrono::system_clock::now();
  std::string lines;
  for (std::size_t i = 0; i < options.subjects.size(); ++i) {
    const auto& message = (*last)[i];
    lines += message ? StatusLine(*message, now) : NoEventLine(options.subjects[i]);
    lines += '\n';
  }
  if (!log::DescriptorStream(STDOUT_FILENO).Write(lines)) return kExitFailure;
  return 0;
}

}  // namespace kelvo::events
