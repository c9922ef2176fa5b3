// Events are classified as the gates read them (kelvo's decoder), so that "success" here means a
// gate opens on it. The decoder reads neither the PID nor an error's members, which the line
// shows too: those come from a plain JSON reading of the same bytes.
#include "cmd/kelvo-events/event_line.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "lib/base/failure.h"
#include "lib/events/events.h"
#include "lib/events/json_read.h"
#include "lib/log/entry.h"
#include "lib/text/hex.h"

namespace kelvo::events {
namespace {

using json::Integer;
using json::Json;
using json::Member;

// The leading space belongs to the result, so callers append it directly after a word, and a
// message without an integer PID leaves no gap.
std::string pidText(const Json* object) {
  auto pid = Integer(object, "PID");
  return pid ? " PID " + std::to_string(*pid) : "";
}

// A word as it is when it reads unambiguously, else quoted.
std::string word(const std::string& w) {
  // An empty word must be quoted or it would vanish between two spaces. Bytes from 0x7f up also
  // force quotes, so a word with accented letters is quoted, while /usr/bin/make is not.
  bool plain = !w.empty();
  for (unsigned char c : w) plain = plain && c > ' ' && c < 0x7f && c != '"' && c != '\\';
  return plain ? w : Quote(w);
}

// Quoting by word keeps the argument boundaries visible: the words sh, -c and "echo hi" read as sh
// -c "echo hi". An event without a command ends after the PID, with no colon.
std::string started(const StartedEvent& e, const Json* object) {
  std::string out = "started" + pidText(object);
  if (!e.Command) return out;
  out += ":";
  for (const std::string& w : *e.Command) out += " " + word(w);
  return out;
}

std::string terminated(const TerminatedEvent& e, const Json* object) {
  std::string out = "terminated" + pidText(object) + ": ";
  out += e.Success ? "success" : "failure";
  out += ", exit code " + std::to_string(e.ExitCode);
  if (!e.Comment.empty()) out += " (" + Quote(e.Comment) + ")";
  return out;
}

// Whatever the message held, the line stays one line.
std::string printable(std::string line) {
  // The loop variable is unsigned so that UTF-8 bytes from 0x80 up compare as large values and
  // pass unchanged; as negative chars they would count as control bytes. A tab, byte 9, becomes
  // \x09.
  std::string out;
  for (unsigned char c : line) {
    if (c < ' ' || c == 0x7f) {
      out += "\\x";
      text::AppendHexDigits(out, c, 2);
    } else {
      out += char(c);
    }
  }
  return out;
}

// Tries the readings in turn: terminated, started, error, and last the quoted bytes, so a message
// of an unknown form still gives a description. The result may hold control bytes; Describe
// escapes them.
std::string describe(std::string_view data) {
  auto event = Decode(data);
  rapidjson::Document doc;
  // The length is passed because a string_view need not end in a zero byte.
  doc.Parse(data.data(), data.size());
  // Null when the bytes are not a JSON object. It points into doc, which therefore has to live
  // until the line is built.
  const Json* object = !doc.HasParseError() && doc.IsObject() ? &doc : nullptr;
  if (event && event->Terminated) return terminated(*event->Terminated, object);
  if (event && event->Started) return started(*event->Started, object);
  if (auto error = ErrorEventText(data)) {
    return error->empty() ? "error without details" : "error: " + *error;
  }
  return "not an event: " + Quote(data);
}

std::chrono::system_clock::time_point stamped(const Message& m) {
  // The timestamp counts nanoseconds since the epoch. The cast is explicit because the system
  // clock's tick may be coarser, and such a conversion does not happen implicitly.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(m.Timestamp)));
}

std::string timeOf(const Message& m) {
  return log::FormatRFC3339(stamped(m));
}

std::string sequenceOf(const Message& m) {
  return "#" + std::to_string(m.Sequence);
}

}  // namespace

std::string Describe(std::string_view data) {
  return printable(describe(data));
}

std::string EventLine(const Message& message) {
  // Subject, data and headers come from whoever published, so each passes through printable, here
  // or in the function called; that keeps tail at one line per event.
  return timeOf(message) + " " + printable(message.Subject) + " " + sequenceOf(message) + " " +
         Describe(message.Data) + RunNote(message);
}

std::string ShortRun(std::string_view run) {
  // Cutting comes before escaping, so an escape such as \x09 is never split. A token shorter than
  // twelve characters is shown whole.
  return printable(std::string(run.substr(0, 12)));
}

// Milliseconds are zero-padded to three digits: 2315 gives 2.315s and 2005 gives 2.005s. From
// 60000 on Age takes over, giving 1m00s, and returns directly because buf is unfilled on that
// path.
std::string ElapsedText(std::int64_t milliseconds) {
  if (milliseconds < 0) milliseconds = 0;
  char buf[32];
  if (milliseconds < 1000) {
    std::snprintf(buf, sizeof buf, "%lldms", (long long)milliseconds);
  } else if (milliseconds < 60'000) {
    std::snprintf(buf, sizeof buf, "%lld.%03llds", (long long)(milliseconds / 1000),
                  (long long)(milliseconds % 1000));
  } else {
    return Age(std::chrono::milliseconds(milliseconds));
  }
  return buf;
}

// Collects the parts that are present and joins them in brackets with a leading space, so
// EventLine can append the result even when it is empty.
std::string RunNote(const Message& message) {
  std::vector<std::string> parts;
  if (!message.Run.empty()) {
    // The host is shown only beside a run; a message with a host but no run token leaves it out.
    parts.push_back("run " + ShortRun(message.Run) +
                    (message.Host.empty() ? "" : " on " + printable(message.Host)));
  }
  if (!message.After.empty()) {
    // Each item is a channel and a stream sequence, split at its last ':'.
    std::string after = "after ";
    std::string_view rest = message.After;
    bool first = true;
    while (!rest.empty()) {
      // With "jobs.a:42,jobs.b:7" the first pass gives jobs.a #42 and the second, finding no
      // comma, takes the rest as jobs.b #7 and stops. A trailing comma adds no empty item, since
      // the loop ends on an empty rest.
      const std::size_t comma = rest.find(',');
      const std::string_view item = rest.substr(0, comma);
      const std::size_t colon = item.rfind(':');
      // An item without a colon is shown as it stands.
      after += (first ? "" : ", ") + (colon == std::string_view::npos
                                          ? printable(std::string(item))
                                          : printable(std::string(item.substr(0, colon))) + " #" +
                                                printable(std::string(item.substr(colon + 1))));
      first = false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    parts.push_back(after);
  }
  // Presence is tested, not the value, so a run of zero milliseconds still reads "ran 0ms".
  if (message.ElapsedMs) parts.push_back("ran " + ElapsedText(*message.ElapsedMs));
  if (parts.empty()) return {};
  std::string out = " [";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out + "]";
}

std::string StatusLine(const Message& message, std::chrono::system_clock::time_point now) {
  // The time is the server's and now is the caller's, so the difference can be negative when the
  // clocks disagree; Age then shows 0s.
  return printable(message.Subject) + ": " + timeOf(message) + " (" + Age(now - stamped(message)) +
         " ago) " + sequenceOf(message) + " " + Describe(message.Data);
}

std::string NoEventLine(std::string_view subject) {
  return printable(std::string(subject)) + ": no event yet";
}

std::string Age(std::chrono::nanoseconds age) {
  using namespace std::chrono;
  // The cast drops fractions, so 59.9 seconds is 59s and not yet a minute.
  const auto s = std::max<std::int64_t>(0, duration_cast<seconds>(age).count());
  char buf[32];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%llds", (long long)s);
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", (long long)(s / 60), (long long)(s % 60));
  } else if (s < 86400) {
    // The remainder within the hour gives the minutes: 18180 seconds is 5 hours and 180 seconds
    // over, so 5h03m. Days and hours below work the same way.
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", (long long)(s / 3600),
                  (long long)(s % 3600 / 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldd%02lldh", (long long)(s / 86400),
                  (long long)(s % 86400 / 3600));
  }
  return buf;
}

}  // namespace kelvo::events
