// The logging library: entries, fields, formatting, loggers, the writer and the process-wide
// pipeline, the latter through a real child process whose standard error is a pipe.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/failure.h"
#include "lib/log/default.h"
#include "lib/log/entry.h"
#include "lib/log/fields.h"
#include "lib/log/format.h"
#include "lib/log/formatter.h"
#include "lib/log/level.h"
#include "lib/log/logger.h"
#include "lib/log/value.h"
#include "lib/log/writer.h"
#include "tests/support/assertions.h"
#include "tests/support/process.h"

extern char** environ;

namespace {

using namespace kelvo::log;
using kelvo::Failure;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The wrapper's failure and exit state go straight into formatted messages and fields.
static_assert(std::is_constructible_v<Value, const kelvo::Failure&>);
static_assert(std::is_constructible_v<Value, const kelvo::ExitState&>);

// 2019-07-04T07:15:02.999Z
constexpr Time july = Time(std::chrono::milliseconds(1562224502999));

// Changes the zone of the whole test process and has the C library reread it. Nothing restores it,
// so a test whose expected text depends on local time has to call this first.
void useZone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Collects written lines; one Write is one element.
struct MemoryStream final : Stream {
  // Keeps a copy of the bytes, since the view need not outlive the call. It never fails, so a
  // pipeline built on it reports no stream failures.
  std::expected<void, Failure> Write(std::string_view bytes) override {
    std::lock_guard lock(mutex);
    writes.emplace_back(bytes);
    return {};
  }
  // Guards writes against concurrent Write calls; the tests read the vector without it, once their
  // logging calls have returned.
  std::mutex mutex;
  std::vector<std::string> writes;
};

// The stream must stay declared before the logger: members are initialised in declaration order,
// and the logger's initialiser hands the stream to the writer.
struct Pipeline {
  std::shared_ptr<MemoryStream> stream = std::make_shared<MemoryStream>();
  Logger logger = NewLogger(NewLogWriter(DEBUG, stream, TextFormatter()));
};

// A text-form type whose text can change after it has been handed over.
struct Counter {
  // Borrowed, so the int must outlive every copy. Copying a Counter copies only the pointer, which
  // is why a stored copy still shows later changes of the number.
  int* count;
  std::string String() const { return "count " + std::to_string(*count); }
};

// Owns its text, so a copy keeps the old name when the original changes. This lets a test tell a
// copied object from a referred one.
struct Named {
  std::string name;
  std::string String() const { return name; }
};

// Makes rendering fail, to show that Format turns an exception from String() into text instead of
// letting it out.
struct Throwing {
  std::string String() const { throw std::runtime_error("no text today"); }
};

// Has no String(), so it is rendered as its underlying number, here 7.
enum class Colour : unsigned { Red = 7 };

// Lists the fields in visiting order with their values rendered. The callback returns true because
// false would end the walk early.
std::vector<std::pair<std::string, std::string>> walk(const Fields& fields) {
  std::vector<std::pair<std::string, std::string>> seen;
  fields.ForEach([&](const std::string& name, const Value& value) {
    seen.emplace_back(name, value.String());
    return true;
  });
  return seen;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(Level, OrderNamesAndUnknownValues) {
  EXPECT_LT(NOTICE, WARNING);
  EXPECT_TRUE(DEBUG < INFO && INFO < NOTICE && WARNING < ERROR && ERROR < CRITICAL);
  // With a signed byte, 255 would become -1 and sort below DEBUG.
  EXPECT_LT(CRITICAL, Level(255));  // unsigned order
  const std::map<Level, std::string> names = {{DEBUG, "DEBUG"},   {INFO, "INFO"},
                                              {NOTICE, "NOTICE"}, {WARNING, "WARNING"},
                                              {ERROR, "ERROR"},   {CRITICAL, "CRITICAL"}};
  for (const auto& [level, name] : names) EXPECT_EQ(level.String(), name);
  // An unknown level can be built and compared. Only asking for its name shows the problem: Name()
  // gives an empty optional, while String() throws.
  for (int value : {6, 200, 255}) {
    EXPECT_FALSE(Level(value).Name().has_value());
    try {
      (void)Level(value).String();
      ADD_FAILURE() << "no fault for level " << value;
    } catch (const std::logic_error& fault) {
      EXPECT_STREQ(fault.what(), "unknown log level");
    }
  }
}

TEST(Fields, ChainsShareTailsAndWalkNewestFirst) {
  const Fields empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_TRUE(walk(empty).empty());

  const Fields a = empty.With("a", 1);
  // Both ab and ac extend the same chain a. With returns a new chain and leaves the one it is
  // called on unchanged, so neither sees the other's field.
  const Fields ab = a.With("b", 2);
  const Fields ac = a.With("c", "three");
  const Fields twice = ab.With("a", 4);
  EXPECT_FALSE(a.IsEmpty());
  EXPECT_EQ(walk(a), (Pairs{{"a", "1"}}));
  EXPECT_EQ(walk(ab), (Pairs{{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(walk(ac), (Pairs{{"c", "three"}, {"a", "1"}}));
  // A repeated name does not replace the earlier field: both values of "a" stay, the newer one in
  // front.
  EXPECT_EQ(walk(twice), (Pairs{{"a", "4"}, {"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(walk(empty.With("", Value())), (Pairs{{"", "<nil>"}}));
}

TEST(Fields, VisitorStopsAtFirstFalse) {
  const Fields chain = Fields().With("a", 1).With("b", 2).With("c", 3);
  for (int stopAt : {1, 2, 3, 4}) {
    int calls = 0;
    // For stopAt 2 the first call returns 1 < 2, true, and the second 2 < 2, false, so there are
    // two calls. For 4 the visitor never returns false and the walk ends after the three fields,
    // hence the min with 3.
    chain.ForEach([&](const std::string&, const Value&) { return ++calls < stopAt; });
    EXPECT_EQ(calls, std::min(stopAt, 3)) << "stopping at call " << stopAt;
  }
}

TEST(Fields, TailOutlivesTheChainsThatMadeIt) {
  Fields longer;
  {
    // This chain is destroyed at the end of the block, so the longer one must keep the shared
    // "kept" field alive by itself.
    const Fields shortLived = Fields().With("kept", std::string("alive"));
    longer = shortLived.With("front", 1);
  }
  EXPECT_EQ(walk(longer), (Pairs{{"front", "1"}, {"kept", "alive"}}));
}

TEST(Entry, NewEntryIsStampedAndEmpty) {
  const Time before = std::chrono::system_clock::now();
  // The message holds a line feed and a byte that is not valid UTF-8; both must be stored
  // unchanged.
  Entry entry = NewEntry(WARNING, "line one\nzwei \xc3\xbc \xff");
  EXPECT_GE(entry.Time, before);
  EXPECT_EQ(entry.Category, DefaultCategory());
  EXPECT_EQ(entry.Level, WARNING);
  EXPECT_EQ(entry.Message, "line one\nzwei \xc3\xbc \xff");
  EXPECT_TRUE(entry.IsEmpty());
  int calls = 0;
  entry.ForEach([&](const std::string&, const Value&) { return ++calls, true; });
  EXPECT_EQ(calls, 0);

  // With on an entry only returns a longer chain. The entry changes when that chain is assigned to
  // its Fields, as happens below.
  const Fields longer = entry.With("a", 1);
  EXPECT_TRUE(entry.IsEmpty());
  EXPECT_EQ(walk(longer), (Pairs{{"a", "1"}}));
  entry.Fields = longer;
  EXPECT_EQ(walk(entry.With("b", 2)), (Pairs{{"b", "2"}, {"a", "1"}}));
  EXPECT_EQ(walk(entry.Fields), (Pairs{{"a", "1"}}));
}

TEST(Entry, NewEntryfBuildsTheMessage) {
  EXPECT_EQ(NewEntryf(INFO, "%s succeeded", "jobs").Message, "jobs succeeded");
  EXPECT_EQ(
      NewEntryf(INFO, "connected to %s as %s", std::string("a"), std::string_view("b")).Message,
      "connected to a as b");
  EXPECT_EQ(NewEntryf(NOTICE, "plain").Message, "plain");
}

TEST(Entry, FormatsItsTimeWithALayout) {
  // POSIX zone strings count hours west of UTC as positive, so XST-2 is two hours ahead: 07:15:02
  // UTC becomes 09:15:02.
  useZone("XST-2");
  const Entry entry{.Time = july, .Category = "", .Level = DEBUG, .Message = "", .Fields = {}};
  EXPECT_EQ(entry.Format("%d.%m.%Y %H:%M:%S %Z"), "04.07.2019 09:15:02 XST");
}

TEST(Format, VerbsAndMarkers) {
  int number = 0;
  // This address and the 0xfeed one below are made up and must never be dereferenced; Format may
  // print only their numeric value.
  const int* pointer = reinterpret_cast<const int*>(std::uintptr_t{0xdeadbeef});
  const char* noText = nullptr;
  void* untyped = reinterpret_cast<void*>(std::uintptr_t{0xfeed});
  const void* untypedNull = nullptr;
  struct Case {
    std::string tmpl;
    std::vector<Value> args;
    std::string want;
  };
  // A template that does not fit its arguments never makes Format fail; a marker in the text tells
  // what went wrong. A wrong type gives %!d(string=x), a missing argument %!s(MISSING), and
  // leftovers are gathered at the end as %!(EXTRA int=5, string=b). An exception from String()
  // becomes a PANIC marker with the exception's text.
  const std::vector<Case> cases = {
      {"%s and %v", {"text", std::string("more")}, "text and more"},
      {"%d %v %d", {-42, 7u, UINT64_MAX}, "-42 7 18446744073709551615"},
      {"%d %d", {INT64_MIN, static_cast<short>(-3)}, "-9223372036854775808 -3"},
      {"100%% sure", {}, "100% sure"},
      {"%v %v", {true, false}, "true false"},
      {"%v %v %v", {0.5, 1e21, -2.0}, "0.5 1e+21 -2"},
      {"%v", {pointer}, "0xdeadbeef"},
      {"%v %v", {untyped, untypedNull}, "0xfeed 0x0"},
      {"%v %s", {noText, nullptr}, "<nil> %!s(<nil>)"},
      {"%s %v %d", {WARNING, CRITICAL, ERROR}, "WARNING CRITICAL 4"},
      {"[%s] %v",
       {Level(9), Level(6)},
       "[%!s(PANIC=String method: unknown log level)] %!v(PANIC=String method: unknown log level)"},
      {"%s", {Counter{&number}}, "count 0"},
      {"%v", {Throwing{}}, "%!v(PANIC=String method: no text today)"},
      {"%v", {Colour::Red}, "7"},
      {"%v", {Failure::Plain("it broke")}, "it broke"},
      {"%s and %s", {"one"}, "one and %!s(MISSING)"},
      {"%d", {}, "%!d(MISSING)"},
      {"%s", {"a", 5, "b"}, "a%!(EXTRA int=5, string=b)"},
      {"%d", {"x"}, "%!d(string=x)"},
      {"%s %d", {5, true}, "%!s(int=5) %!d(bool=true)"},
      {"%q", {5}, "%!q(int=5)"},
      {"%\xc3\xbc", {"x"}, "%!\xc3\xbc(string=x)"},
      {"50%", {}, "50%!(NOVERB)"},
      {"line\nbreak \xff %s", {"\xc3\xa9\n"}, "line\nbreak \xff \xc3\xa9\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Format(c.tmpl, c.args), c.want) << c.tmpl;
}

void someFunction() {}

// Nothing but a bool renders as true or false; every other pointer is an address.
TEST(Format, PointersOfAnyKindAreAddresses) {
  // Holds "0x", up to 16 digits of a 64-bit address and the NUL. The expected text is built at run
  // time because the function's address is not known beforehand.
  char expected[32];
  std::snprintf(expected, sizeof expected, "0x%jx",
                static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(&someFunction)));
  // A function pointer converts implicitly to bool, so without a constructor of its own it could
  // print as "true".
  EXPECT_EQ(Sprintf("%v", &someFunction), expected);
  EXPECT_EQ(Value(&someFunction).kind(), Value::Kind::Pointer);
  // A pointer to member also converts to bool but has no plain address to print, so Value must
  // refuse it at compile time.
  static_assert(!std::is_constructible_v<Value, std::string Named::*>);
}

TEST(Format, ObjectsAreCopiedTextsBorrowedOnlyByRef) {
  Named named{"before"};
  std::string text = "before";
  // The first Value takes its own copy of the object, while std::cref makes the second follow the
  // original. A referred object must therefore outlive its Value.
  const Value copiedObject(named), referredObject(std::cref(named));
  const Value copiedText(text), borrowedText = Value::Ref(text);
  named.name = "after";
  text[0] = 'B';  // a borrowed text sees changes in place
  EXPECT_EQ(copiedObject.String(), "before");
  EXPECT_EQ(referredObject.String(), "after");
  EXPECT_EQ(copiedText.String(), "before");
  EXPECT_EQ(borrowedText.String(), "Before");
  // A char under %d prints as its code, so 'A' gives 65. The named object is passed after its
  // change and prints the new name.
  EXPECT_EQ(Sprintf("%s/%v/%d/%v", std::string("s"), std::string_view("v"), 'A', named),
            "s/v/65/after");
  // An argument that already is a Value is used as it is, so its inner type still decides whether
  // the verb fits.
  EXPECT_EQ(Sprintf("%d %s", Value(5), Value("five")), "5 five");
}

TEST(TextFormatter, Lines) {
  // With a zero offset the time ends in Z, which the expected lines rely on.
  useZone("UTC0");
  struct Case {
    std::string name;
    Entry entry;
    std::string want;
  };
  // The formatter follows the chain's newest-first order, so adding a and then b prints as "b=2
  // a=1".
  const Fields ab = Fields().With("a", 1).With("b", 2);
  const std::vector<Case> cases = {
      {"plain",
       {july, "kelvo", DEBUG, "starting forwarding signals", {}},
       "2019-07-04T07:15:02Z kelvo [DEBUG]: starting forwarding signals\n"},
      {"empty message", {july, "kelvo", INFO, "", {}}, "2019-07-04T07:15:02Z kelvo [INFO]: \n"},
      {"empty category", {july, "", NOTICE, "m", {}}, "2019-07-04T07:15:02Z  [NOTICE]: m\n"},
      {"line feed in message",
       {july, "c", ERROR, "one\ntwo", ab},
       "2019-07-04T07:15:02Z c [ERROR]: one\ntwo b=2 a=1\n"},
      {"text field unquoted",
       {july, "c", WARNING, "m", Fields().With("mode", "fast")},
       "2019-07-04T07:15:02Z c [WARNING]: m mode=fast\n"},
      {"unknown level",
       {july, "c", Level(6), "m", {}},
       "2019-07-04T07:15:02Z c [%!s(PANIC=String method: unknown log level)]: m\n"},
  };
  for (const Case& c : cases) {
    auto line = TextFormatter()->Format(c.entry);
    // Stops the test on a failure, because the next line dereferences the result.
    ASSERT_TRUE(line.has_value()) << c.name;
    EXPECT_EQ(*line, c.want) << c.name;
  }
}

TEST(TextFormatter, FieldValuesAreRenderedWhenWritten) {
  useZone("UTC0");
  int count = 1;
  Pipeline pipeline;
  // The logger stores the Counter and not its text. String() runs again for each line, so the same
  // logger prints 1 and then 2.
  const Logger counted = pipeline.logger.WithField("n", Counter{&count});
  counted.Info("first");
  count = 2;
  counted.Info("second");
  EXPECT_THAT(pipeline.stream->writes,
              ElementsAre(HasSubstr("first n=count 1"), HasSubstr("second n=count 2")));
}

TEST(Logger, DerivationsNestInOrder) {
  useZone("UTC0");
  Pipeline pipeline;
  const Logger base = pipeline.logger;
  const Logger a = base.WithField("a", 1);
  // A derived logger applies its own change before its parent does. Here b goes into the chain
  // first and a lands in front of it, so the line reads "a=1 b=2", the order of derivation.
  const Logger ab = a.WithField("b", 2);
  const Logger sibling = a.WithField("c", 3);
  // The same order decides the category: "inner" is set first and then overwritten by the parent's
  // "outer", which is what gets printed.
  const Logger categories = base.WithCategory("outer").WithCategory("inner");

  ab.Debug("nested");
  sibling.Warningf("%s %d", "sib", 9);
  a.Info("parent");
  categories.Notice("category");
  base.Errorf("%v", "base");

  // Log takes the entry by reference and adds the logger's field to it. Logging the same entry
  // again through a therefore prints a=1 twice; a caller that reuses an entry must reckon with
  // this.
  Entry entry = NewEntry(CRITICAL, "twice");
  a.Log(entry);
  a.Log(entry);

  EXPECT_THAT(pipeline.stream->writes,
              ElementsAre(MatchesRegex(".* \\[DEBUG\\]: nested a=1 b=2\n"),
                          MatchesRegex(".* \\[WARNING\\]: sib 9 a=1 c=3\n"),
                          MatchesRegex(".* \\[INFO\\]: parent a=1\n"),
                          MatchesRegex("[^ ]+ outer \\[NOTICE\\]: category\n"),
                          MatchesRegex(".* \\[ERROR\\]: base\n"),
                          MatchesRegex(".* \\[CRITICAL\\]: twice a=1\n"),
                          MatchesRegex(".* \\[CRITICAL\\]: twice a=1 a=1\n")));
}

TEST(Logger, EveryOperationUsesItsLevelAndFiltersNothing) {
  std::vector<Level> levels;
  // Receives the entries directly, with no writer and so no threshold between. A level missing
  // from the list would have been dropped by the logger itself.
  const Logger logger =
      NewLogger(std::make_shared<RawLoggerFunc>([&](Entry& e) { levels.push_back(e.Level); }));
  logger.Debug("");
  logger.Info("");
  logger.Notice("");
  logger.Warning("");
  logger.Error("");
  logger.Critical("");
  logger.Debugf("");
  logger.Infof("");
  logger.Noticef("");
  logger.Warningf("");
  logger.Errorf("");
  logger.Criticalf("");
  EXPECT_THAT(levels, ElementsAre(DEBUG, INFO, NOTICE, WARNING, ERROR, CRITICAL, DEBUG, INFO,
                                  NOTICE, WARNING, ERROR, CRITICAL));
  EXPECT_THROW(NewLogger(nullptr), std::invalid_argument);
}

TEST(LogWriter, ThresholdDropsLowerLevelsOnly) {
  struct Case {
    Level threshold;
    std::vector<Level> written;
  };
  // Level(7) has no name but must still be compared by number, so it passes every threshold up to
  // 7.
  const std::vector<Level> all = {DEBUG, INFO, NOTICE, WARNING, ERROR, CRITICAL, Level(7)};
  const std::vector<Case> cases = {
      {DEBUG, all},
      {WARNING, {WARNING, ERROR, CRITICAL, Level(7)}},
      {Level(8), {}},
  };
  for (const Case& c : cases) {
    auto stream = std::make_shared<MemoryStream>();
    std::vector<Level> formatted;
    // Records what reaches the formatter as well as what is written, to show that a dropped entry
    // is not even formatted.
    auto formatter = std::make_shared<FormatterFunc>([&](const Entry& e) {
      formatted.push_back(e.Level);
      return std::expected<std::string, Failure>("line");
    });
    // The threshold itself passes: WARNING lets through WARNING and everything above, and Level(8)
    // lets through nothing in the list.
    const Logger logger = NewLogger(NewLogWriter(c.threshold, stream, formatter));
    for (Level level : all) {
      Entry entry = NewEntry(level, "m");
      logger.Log(entry);
    }
    EXPECT_EQ(formatted, c.written) << int(c.threshold.value());
    EXPECT_EQ(stream->writes.size(), c.written.size());
  }
}

// Global because the error handler is a plain function, which cannot capture a local vector.
std::vector<std::string> handled;
void recordFailure(const Failure& failure) {
  handled.push_back(failure.String());
}

TEST(LogWriter, FailuresGoToTheErrorHandler) {
  handled.clear();
  const ErrorHandler previous = SetErrorHandler(recordFailure);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // The read end of a pipe is open but not writable, so write fails with EBADF without the
  // descriptor having to be closed.
  auto readEnd = std::make_shared<DescriptorStream>(fds[0]);
  auto failing =
      std::make_shared<FormatterFunc>([](const Entry&) -> std::expected<std::string, Failure> {
        return std::unexpected(Failure::Plain("X"));
      });
  NewLogger(NewLogWriter(DEBUG, readEnd, TextFormatter())).Info("lost");
  // Here the stream would accept anything and only the formatter fails, so both sources of failure
  // are seen to reach the same handler.
  NewLogger(NewLogWriter(DEBUG, std::make_shared<MemoryStream>(), failing)).Info("lost");
  close(fds[0]);
  close(fds[1]);
  // Setting a handler returns the one it replaces, so this line puts the old one back and checks
  // that recordFailure was in force.
  EXPECT_EQ(SetErrorHandler(previous), &recordFailure);
  EXPECT_THAT(handled, ElementsAre("write: bad file descriptor", "X"));
}

TEST(Shortcuts, FollowTheDefaultLogger) {
  // The default logger is shared by the whole process. It must be put back before seen goes out of
  // scope, because the replacement holds a reference to seen.
  const Logger original = DefaultLogger();
  std::vector<std::string> seen;
  SetDefaultLogger(NewLogger(std::make_shared<RawLoggerFunc>(
      [&](Entry& e) { seen.push_back(e.Level.String() + " " + e.Message); })));
  Debug("d");
  Debugf("%s", "df");
  Infof("%d", 1);
  Noticef("%v", true);
  Warningf("%s %s", std::string("w"), WARNING);
  SetDefaultLogger(original);
  EXPECT_THAT(seen,
              ElementsAre("DEBUG d", "DEBUG df", "INFO 1", "NOTICE true", "WARNING w WARNING"));
}

TEST(BaseName, OfProgramPaths) {
  // Trailing slashes are dropped before the last part is taken, so "a//b//" gives "b". A path of
  // slashes alone gives "/", and an empty one ".".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/local/bin/kelvo", "kelvo"},
      {"./kelvo", "kelvo"},
      {"kelvo", "kelvo"},
      {"bin/kelvo/", "kelvo"},
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"a//b//", "b"},
      {"/kelvo", "kelvo"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(BaseName(path), want) << path;
}

// A stream that writes in a blocking pipe while signals interrupt the write: every byte arrives.
TEST(DescriptorStream, InterruptedAndShortWritesLoseNothing) {
  struct sigaction interrupting {};
  interrupting.sa_handler = [](int) {};  // no SA_RESTART: write returns early
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &previous), 0);
  // A blocking pipe makes write sleep, where a signal can cut it short. A non-blocking one makes
  // it fail with EAGAIN when full, which the stream must wait out or retry.
  for (bool nonBlocking : {false, true}) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0)), 0);
    // A small pipe fills at once, so the long line needs many partial writes.
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::string line;
    // At least 1 MiB of counted numbers: a lost, repeated or swapped piece changes the text, which
    // a run of equal bytes would not show.
    for (int i = 0; line.size() < 1 << 20; ++i) line += std::to_string(i) + ' ';
    std::atomic<bool> done = false;
    std::expected<void, Failure> result;
    std::thread writer([&] {
      DescriptorStream stream(fds[1]);
      result = stream.Write(line);
      done = true;
      close(fds[1]);  // the reader then sees the end even if bytes were lost
    });
    const pthread_t target = writer.native_handle();
    std::string received;
    char buffer[1000];
    while (received.size() < line.size()) {
      // No more signals are sent once the write is seen to have returned. The thread's id stays
      // valid until the join below.
      if (!done) pthread_kill(target, SIGUSR1);
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n > 0) received.append(buffer, n);
      // Zero means the writer has closed its end. EAGAIN must not end the loop, since O_NONBLOCK
      // applies to this end of the pipe too and an empty pipe then reads as an error.
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    }
    // The join must come before result is read, as the writer thread assigns it without a lock.
    writer.join();
    close(fds[0]);
    EXPECT_OK(result);
    // Compared with == inside EXPECT_TRUE so that a failure prints the two sizes and not a
    // megabyte of text.
    EXPECT_TRUE(received == line) << "non-blocking " << nonBlocking << ": " << received.size()
                                  << " of " << line.size() << " bytes";
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

// ---- The process-wide pipeline, seen from outside a real process ----

struct Outcome {
  // The raw wait status, not the exit code: 0 means a normal exit with code 0. It stays -1 if the
  // probe could not be run.
  int status = -1;
  std::string err;
};

// The text as a POSIX regular expression that matches only itself.
std::string escaped(const std::string& text) {
  // The category may be ".", which unescaped would match any character; it becomes "\." here.
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Runs the probe with the given argument vector (argv[0] included) and environment additions
// to its end, its TZ unset unless env sets it; the child is killed and reaped on every way out.
Outcome runProbe(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  kelvo::test::ProcessOptions o;
  o.args = std::move(argv);
  // The executable is given apart from the argument vector, so argv[0] can be any text or be
  // absent without changing which program runs.
  o.program = LOG_PROBE;
  o.env = std::move(env);
  o.unset = {"TZ"};
  auto r = kelvo::test::RunProcess(std::move(o));
  if (!r) {
    ADD_FAILURE() << r.error();
    return {};
  }
  return {.status = r->status.raw, .err = r->err};
}

TEST(ProcessPipeline, LocalTimeUnderSeveralZones) {
  const std::string summer = "1562224502999";  // 2019-07-04T07:15:02.999Z
  const std::string winter = "1546586102000";  // 2019-01-04T07:15:02Z
  struct Case {
    std::string tz, at, time;
  };
  // The rule-based zones are tried in both seasons: CET gives +01:00 in January and +02:00 in
  // July. WET in winter has offset zero and so prints Z although it is not UTC. NST3:30 lies west,
  // so 07:15:02 becomes 03:45:02. The time -500 ms must round down to 23:59:59 of the day before;
  // cutting towards zero would give 1970.
  const std::vector<Case> cases = {
      {"UTC", summer, "2019-07-04T07:15:02Z"},
      {"UTC0", summer, "2019-07-04T07:15:02Z"},
      {"GMT0", summer, "2019-07-04T07:15:02Z"},
      {"XST-2", summer, "2019-07-04T09:15:02+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, "2019-07-04T09:15:02+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", winter, "2019-01-04T08:15:02+01:00"},
      {"WET0WEST,M3.5.0/1,M10.5.0", winter, "2019-01-04T07:15:02Z"},
      {"WET0WEST,M3.5.0/1,M10.5.0", summer, "2019-07-04T08:15:02+01:00"},
      {"NST3:30", summer, "2019-07-04T03:45:02-03:30"},
      {"<+0545>-5:45", summer, "2019-07-04T13:00:02+05:45"},
      {"UTC0", "-500", "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    const Outcome out = runProbe(
        {"/usr/local/bin/kelvo", "at", c.at, "starting forwarding signals"}, {"TZ=" + c.tz});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, c.time + " kelvo [DEBUG]: starting forwarding signals\n") << c.tz;
  }
}

TEST(ProcessPipeline, CategoryIsTheBaseNameOfArgvZero) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/usr/local/bin/kelvo"}, "kelvo"},
      {{"./kelvo"}, "kelvo"},
      {{"kelvo"}, "kelvo"},
      {{"bin/kelvo/"}, "kelvo"},
      {{""}, "."},
      {{"/"}, "/"},
      {{}, "."},
  };
  for (const auto& [argv, want] : cases) {
    // No mode is passed, so the probe logs its default "hello". An empty argv[0] and an absent one
    // both lead to the category ".".
    const Outcome out = runProbe(argv, {"TZ=UTC0"});
    EXPECT_THAT(out.err, MatchesRegex("[-0-9T:]+Z " + escaped(want) + " \\[DEBUG\\]: hello\n"))
        << (argv.empty() ? "(no argv)" : argv[0]);
  }
}

TEST(ProcessPipeline, StaticInitialisersCanLog) {
  // The first line comes from the probe's static initialiser, before main, and the second from
  // main's default mode. Both must already carry the category taken from argv[0].
  const Outcome out = runProbe({"/opt/early"}, {"TZ=UTC0", "LOG_PROBE_EARLY=before main"});
  EXPECT_THAT(out.err, MatchesRegex("[^ ]+ early \\[DEBUG\\]: before main\n"
                                    "[^ ]+ early \\[DEBUG\\]: hello\n"));
}

TEST(ProcessPipeline, FormatterFailureGivesOneLineAndTheNextEntryIsNormal) {
  const Outcome out = runProbe({"kelvo", "formatter-failure"}, {"TZ=UTC0"});
  EXPECT_EQ(out.status, 0);
  // The failed entry leaves only its report, with no partial line, and the pipeline goes on
  // working for the next one.
  EXPECT_THAT(out.err, MatchesRegex("Error while logging: X\n[^ ]+Z kelvo \\[INFO\\]: next\n"));
}

TEST(ProcessPipeline, StreamFailureIsReportedOncePerEntry) {
  const Outcome out = runProbe({"kelvo", "stream-failure"});
  // The probe logs twice to a descriptor opened for reading only. Each entry gives one report, and
  // the lost messages themselves appear nowhere.
  EXPECT_EQ(out.err,
            "Error while logging: write: bad file descriptor\n"
            "Error while logging: write: bad file descriptor\n");
}

TEST(ProcessPipeline, UnwritableStandardErrorIsGivenUp) {
  const Outcome out = runProbe({"kelvo", "closed-stderr"});
  // With nowhere to write either the lines or the reports, the process must still end normally
  // instead of crashing or looping.
  EXPECT_TRUE(WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0) << out.status;
  EXPECT_EQ(out.err, "");
}

TEST(ProcessPipeline, ConcurrentThreadsWriteWholeLines) {
  constexpr int threads = 16, lines = 200;
  const Outcome out =
      runProbe({"kelvo", "threads", std::to_string(threads), std::to_string(lines)}, {"TZ=UTC0"});
  EXPECT_EQ(out.status, 0);
  // Must match the probe's padding exactly. Such a line exceeds what a pipe writes atomically, so
  // the kernel alone would not keep lines of different threads apart.
  const std::string padding(6000, 'x');
  // A thread seen for the first time starts at 0, the index of its first line.
  std::map<int, int> nextLine;
  std::size_t start = 0, count = 0;
  while (start < out.err.size()) {
    const std::size_t end = out.err.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    const std::string line = out.err.substr(start, end - start);
    start = end + 1;
    ++count;
    int thread = -1, index = -1;
    const std::size_t at = line.find(" kelvo [NOTICE]: thread ");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
    ASSERT_EQ(std::sscanf(line.c_str() + at, " kelvo [NOTICE]: thread %d line %d", &thread, &index),
              2);
    // Text from another thread inside the padding would break this run of 6000 characters, and a
    // cut line would lack the final "end".
    ASSERT_TRUE(line.ends_with(" " + padding + " end")) << "mixed line from thread " << thread;
    EXPECT_EQ(index, nextLine[thread]++) << "thread " << thread;  // each thread's lines in order
  }
  // 16 threads with 200 lines each make 3200; this catches lines missing at the end of a thread,
  // which the order check cannot see.
  EXPECT_EQ(count, static_cast<std::size_t>(threads * lines));
}

}  // namespace
