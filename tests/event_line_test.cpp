// kelvo-events's readable lines: what each kind of message reads as, classified as a gate reads
// it, and always one line.
#include "cmd/kelvo-events/event_line.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

namespace kelvo::events {
namespace {

using namespace std::chrono_literals;

// The members in the data, not the publisher, decide the wording: Command reads as started,
// Success or ExitCode as terminated, Error as an error. The PID and the comment are shown only
// when the data carries them, so a PID of 0 prints as "PID 0" while {"Success":true} prints none.
// Data that cannot be read, or that selects no part, is quoted whole behind "not an event".
TEST(Describe, EachKindOfMessage) {
  struct Case {
    std::string data;
    std::string line;
  } cases[] = {
      // kelvo's own events
      {R"({"Command":["/usr/bin/make","all"],"PID":4242})", "started PID 4242: /usr/bin/make all"},
      {R"({"Command":["/bin/echo","a b","","x\"y"],"PID":7})",
       R"(started PID 7: /bin/echo "a b" "" "x\"y")"},
      {R"({"PID":4242,"Success":true,"ExitCode":0,"Comment":"exit status 0"})",
       R"(terminated PID 4242: success, exit code 0 ("exit status 0"))"},
      {R"({"PID":0,"Success":true,"ExitCode":0,"Comment":"released by hand"})",
       R"(terminated PID 0: success, exit code 0 ("released by hand"))"},
      {R"({"Error":{"Stderr":null}})",
       "error: the job failed (an exit status other than 0, or a signal)"},
      {R"({"Error":{"Op":"fork/exec","Path":"/opt/job/run","Err":8}})",
       "error: fork/exec /opt/job/run: exec format error"},
      {R"({"Error":{"Syscall":"waitid","Err":10}})", "error: waitid: no child processes"},
      {R"({"Error":{}})", "error without details"},
      {R"({"Error":null})", "error without details"},
      // other publishers: read as the gate reads them
      {R"({"Success":true})", "terminated: success, exit code 0"},
      {R"({"success":false,"exitcode":3})", "terminated: failure, exit code 3"},
      {R"({"Error":{"Name":"job","Err":13}})", R"(error: {"Name":"job","Err":13})"},
      {"not json", R"(not an event: "not json")"},
      {R"({"x":1})", R"(not an event: "{\"x\":1}")"},
      // a line stays one line
      {"{\"Success\":true,\"Comment\":\"a\\nb\"}", R"(terminated: success, exit code 0 ("a\nb"))"},
      {"{\"Error\":{\"Op\":\"x\",\"Path\":\"/a\\nb\",\"Err\":2}}",
       R"(error: x /a\x0ab: no such file or directory)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.data), c.line) << c.data;
}

// The smaller unit is padded to two digits and kept when it is zero, so 3600s reads "1h00m"; 192s
// is 3 * 60 + 12 and reads "3m12s". A negative age, as when the two clocks disagree, reads "0s".
TEST(Age, TheTwoLargestUnits) {
  struct Case {
    std::chrono::nanoseconds age;
    std::string text;
  } cases[] = {
      {-5s, "0s"},
      {0s, "0s"},
      {59s, "59s"},
      {192s, "3m12s"},
      {3600s, "1h00m"},
      {5h + 3min, "5h03m"},
      {12 * 24h + 5h, "12d05h"},
  };
  for (const auto& c : cases) EXPECT_EQ(Age(c.age), c.text) << c.age.count();
}

TEST(Lines, TailAndStatusShowTheServersTimeTheSubjectAndTheSequence) {
  // The expected times below are in UTC whatever the machine's zone is. tzset makes the C library
  // take up the changed TZ, and the setting stays for the rest of the process.
  setenv("TZ", "UTC", 1);
  tzset();
  // Timestamp counts nanoseconds since the Unix epoch: 1772366407 whole seconds are 2026-03-01
  // 12:00:07 UTC.
  const Message m{.Sequence = 6,
                  .Subject = "jobs.a",
                  .Data = R"({"PID":4242,"Success":true,"ExitCode":0,"Comment":"exit status 0"})",
                  .Timestamp = 1'772'366'407'000'000'000};
  const std::string what = R"(#6 terminated PID 4242: success, exit code 0 ("exit status 0"))";
  EXPECT_EQ(EventLine(m), "2026-03-01T12:00:07Z jobs.a " + what);
  // StatusLine takes the present moment as an argument, so the age is exact: 192s past the
  // timestamp gives "3m12s ago". Building the time point straight from nanoseconds compiles only
  // where system_clock counts in nanoseconds.
  const auto then = std::chrono::system_clock::time_point(std::chrono::nanoseconds(m.Timestamp));
  EXPECT_EQ(StatusLine(m, then + 192s), "jobs.a: 2026-03-01T12:00:07Z (3m12s ago) " + what);
  EXPECT_EQ(NoEventLine("jobs.b"), "jobs.b: no event yet");
}

}  // namespace
}  // namespace kelvo::events
