// Feeds arbitrary bytes to the decoder. Whatever it accepts must survive being published again:
// encoding the parts read and decoding those bytes gives back the same members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/events/events.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

kelvo::AnyEvent reread(const kelvo::Event& event) {
  auto bytes = kelvo::Encode(event);
  check(bytes.has_value());
  auto again = kelvo::Decode(*bytes);
  check(again.has_value());
  return *again;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto event = kelvo::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!event) return 0;
  check(!event->Error || !event->Error->Error);
  if (event->Terminated) {
    const kelvo::TerminatedEvent& sent = *event->Terminated;
    const auto again = reread(sent);
    check(again.Terminated && !again.Started && !again.Error);
    check(again.Terminated->Success == sent.Success);
    check(again.Terminated->ExitCode == sent.ExitCode);
    check(again.Terminated->Comment == sent.Comment);
    check(again.Terminated->PID == 0);
  }
  if (event->Started) {
    const auto again = reread(*event->Started);
    check(again.Started && !again.Terminated && !again.Error);
    check(again.Started->Command == event->Started->Command);
  }
  return 0;
}
