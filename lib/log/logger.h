// Loggers: the front of the pipeline, one operation per level, and loggers derived from them.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lib/log/entry.h"
#include "lib/log/level.h"
#include "lib/log/value.h"

namespace kelvo::log {

// A receiver of entries. It may change an entry's Category and Fields before passing it on.
// Receivers never change after they are made and may be called from any number of threads.
class RawLogger {
 public:
  virtual ~RawLogger() = default;
  virtual void Log(Entry& entry) const = 0;
};

// A receiver made from a plain function.
class RawLoggerFunc final : public RawLogger {
 public:
  explicit RawLoggerFunc(std::function<void(Entry&)> function) : function_(std::move(function)) {}
  void Log(Entry& entry) const override { function_(entry); }

 private:
  std::function<void(Entry&)> function_;
};

// The front of a pipeline: makes entries and hands them to its inner receiver. It filters nothing
// itself, and reports nothing to its caller. A cheap value: copies share the same receiver.
class Logger final : public RawLogger {
 public:
  // `inner` is required: a null one is a programming error (std::invalid_argument).
  explicit Logger(std::shared_ptr<const RawLogger> inner);

  void Log(Entry& entry) const override { inner_->Log(entry); }

  void Debug(std::string_view message) const { logMessage(DEBUG, message); }
  void Info(std::string_view message) const { logMessage(INFO, message); }
  void Notice(std::string_view message) const { logMessage(NOTICE, message); }
  void Warning(std::string_view message) const { logMessage(WARNING, message); }
  void Error(std::string_view message) const { logMessage(ERROR, message); }
  void Critical(std::string_view message) const { logMessage(CRITICAL, message); }

  template <class... Args>
  void Debugf(std::string_view tmpl, const Args&... args) const {
    logFormatted(DEBUG, tmpl, args...);
  }
  template <class... Args>
  void Infof(std::string_view tmpl, const Args&... args) const {
    logFormatted(INFO, tmpl, args...);
  }
  template <class... Args>
  void Noticef(std::string_view tmpl, const Args&... args) const {
    logFormatted(NOTICE, tmpl, args...);
  }
  template <class... Args>
  void Warningf(std::string_view tmpl, const Args&... args) const {
    logFormatted(WARNING, tmpl, args...);
  }
  template <class... Args>
  void Errorf(std::string_view tmpl, const Args&... args) const {
    logFormatted(ERROR, tmpl, args...);
  }
  template <class... Args>
  void Criticalf(std::string_view tmpl, const Args&... args) const {
    logFormatted(CRITICAL, tmpl, args...);
  }

  // A logger that puts the field in front of each entry's fields, then hands the entry on to
  // this logger. The value is rendered whenever a line is written, not now.
  Logger WithField(std::string name, Value value) const;

  // A logger that sets each entry's category, then hands the entry on to this logger; of nested
  // categories the one nearest the base logger is the one that stays.
  Logger WithCategory(std::string category) const;

 private:
  void logMessage(log::Level level, std::string_view message) const;
  void logFormatted(log::Level level, std::string_view tmpl, std::span<const Value> args) const;
  template <class... Args>
  void logFormatted(log::Level level, std::string_view tmpl, const Args&... args) const {
    const std::array<Value, sizeof...(Args)> values{Value::Ref(args)...};
    logFormatted(level, tmpl, std::span<const Value>(values));
  }

  std::shared_ptr<const RawLogger> inner_;
};

Logger NewLogger(std::shared_ptr<const RawLogger> inner);

}  // namespace kelvo::log
