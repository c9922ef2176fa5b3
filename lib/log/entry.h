// One log record and the ways of making one.
#pragma once

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "lib/log/fields.h"
#include "lib/log/format.h"
#include "lib/log/level.h"
#include "lib/log/value.h"

namespace kelvo::log {

// A wall-clock time point; entries render it in the process's local zone (TZ), daylight saving
// included.
using Time = std::chrono::system_clock::time_point;

// Each logging call makes its own entry and hands it along the pipeline by reference; stages may
// change Category and Fields in place.
struct Entry {
  log::Time Time;
  std::string Category;
  log::Level Level;
  std::string Message;
  log::Fields Fields;

  template <class Visitor>
  void ForEach(Visitor&& visit) const {
    Fields.ForEach(std::forward<Visitor>(visit));
  }
  bool IsEmpty() const { return Fields.IsEmpty(); }
  // A chain one node longer than the entry's; the entry keeps its own.
  log::Fields With(std::string name, Value value) const {
    return Fields.With(std::move(name), std::move(value));
  }

  // Time in the local zone, formatted with a strftime layout such as "%Y-%m-%d %H:%M:%S".
  std::string Format(const char* layout) const;
};

// An entry made now, stamped with DefaultCategory(), with no fields.
Entry NewEntry(log::Level level, std::string_view message);

// As NewEntry, with the message built by Format from tmpl and args first.
Entry NewEntryf(log::Level level, std::string_view tmpl, std::span<const Value> args);

template <class... Args>
Entry NewEntryf(log::Level level, std::string_view tmpl, const Args&... args) {
  const std::array<Value, sizeof...(Args)> values{Value::Ref(args)...};
  return NewEntryf(level, tmpl, std::span<const Value>(values));
}

// The time in RFC 3339 form with whole seconds in the local zone: 2019-07-04T09:15:02+02:00, or
// with "Z" when the offset is zero, whatever the zone is called.
std::string FormatRFC3339(log::Time time);

}  // namespace kelvo::log
