// The readable forms of a message on a channel: one line per event for tail, and the last event
// of a subject with its age for status.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/events/message.h"

namespace kelvo::events {

// What the event says, as a gate reads it, e.g.
//   started PID 4242: /usr/bin/make all
//   terminated PID 4242: success, exit code 0 ("exit status 0")
//   error: fork/exec /opt/job/run: exec format error
//   not an event: "hello"
std::string Describe(std::string_view data);

// "2026-03-01T12:00:07+01:00 jobs.a #6 " and the description: the server's time of the message
// in the local zone, the subject and its sequence number.
std::string EventLine(const Message& message);

// What kelvo's headers on JetStream add to an event's line: the run (its token's first twelve
// digits, the same on its started and end events) and host, on a started event the successes
// that released it, on an end how long the run took, e.g.
//   " [run 3f2a9c0d1e7b on hostb, after jobs.a #42, jobs.b #7]"
//   " [run 3f2a9c0d1e7b on hostb, ran 2.315s]"
// Empty for a message without them (NATS Streaming, or another publisher).
std::string RunNote(const Message& message);

// "850ms", "2.315s", then as Age from a minute on.
std::string ElapsedText(std::int64_t milliseconds);

// The run's token as lines show it: its first twelve digits.
std::string ShortRun(std::string_view run);

// "jobs.a: 2026-03-01T12:00:07+01:00 (3m12s ago) #6 " and the description.
std::string StatusLine(const Message& message, std::chrono::system_clock::time_point now);

// "jobs.b: no event yet".
std::string NoEventLine(std::string_view subject);

// "42s", "3m12s", "5h03m", "12d05h": the two largest units; nothing below 0s.
std::string Age(std::chrono::nanoseconds age);

}  // namespace kelvo::events
