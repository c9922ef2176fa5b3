/*
 * Makes entries and sends them down a chain of receivers. Each logging call owns its entry and
 * passes it by reference; a derived stage changes it, then calls its parent, until the base
 * logger's receiver gets it. The chain is linked by shared pointers, so a derived logger may
 * outlive the one it came from.
 */
#include "lib/log/logger.h"

#include <stdexcept>

namespace kelvo::log {

namespace {

class FieldAttacher final : public RawLogger {
 public:
  FieldAttacher(std::string name, Value value, std::shared_ptr<const RawLogger> parent)
      : name_(std::move(name)), value_(std::move(value)), parent_(std::move(parent)) {}
  void Log(Entry& entry) const override {
    // The outermost stage runs first and later ones add in front, so WithField("a",
    // 1).WithField("b", 2) prints "a=1 b=2".
    entry.Fields = entry.With(name_, value_);
    parent_->Log(entry);
  }

 private:
  std::string name_;
  Value value_;
  std::shared_ptr<const RawLogger> parent_;
};

class CategorySetter final : public RawLogger {
 public:
  CategorySetter(std::string category, std::shared_ptr<const RawLogger> parent)
      : category_(std::move(category)), parent_(std::move(parent)) {}
  void Log(Entry& entry) const override {
    // Overwrites whatever an outer stage set: WithCategory("a").WithCategory("b") sets "b" first
    // and ends with "a".
    entry.Category = category_;
    parent_->Log(entry);
  }

 private:
  std::string category_;
  std::shared_ptr<const RawLogger> parent_;
};

}  // namespace

Logger::Logger(std::shared_ptr<const RawLogger> inner) : inner_(std::move(inner)) {
  // Checked once here, so the logging methods can use inner_ without a test.
  if (inner_ == nullptr) throw std::invalid_argument("a logger needs a receiver");
}

Logger NewLogger(std::shared_ptr<const RawLogger> inner) {
  return Logger(std::move(inner));
}

// The parent's Log is its inner receiver's, so the derived logger holds that receiver directly.
Logger Logger::WithField(std::string name, Value value) const {
  return Logger(std::make_shared<FieldAttacher>(std::move(name), std::move(value), inner_));
}

Logger Logger::WithCategory(std::string category) const {
  return Logger(std::make_shared<CategorySetter>(std::move(category), inner_));
}

void Logger::logMessage(log::Level level, std::string_view message) const {
  Entry entry = NewEntry(level, message);
  inner_->Log(entry);
}

void Logger::logFormatted(log::Level level, std::string_view tmpl,
                          std::span<const Value> args) const {
  // The arguments are rendered into the message here, so the entry keeps no reference to them when
  // it moves on.
  Entry entry = NewEntryf(level, tmpl, args);
  inner_->Log(entry);
}

}  // namespace kelvo::log
