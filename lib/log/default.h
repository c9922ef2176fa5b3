// The process-wide pipeline: DefaultLogger, DefaultCategory, the error handler and the shortcuts
// through which the whole program logs.
//
// Start-up: DefaultLogger (threshold DEBUG, standard error, TextFormatter) and DefaultCategory
// (the base name of argv[0]) are built on first use, so any static initialiser of the program may
// log, and before main at the latest; main calls nothing. The state is never destroyed, so threads
// may log while the process exits.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/failure.h"
#include "lib/log/logger.h"

namespace kelvo::log {

const Logger& DefaultLogger();
// Makes the shortcuts log through `logger`. Not safe while other threads log: for start-up and
// tests.
void SetDefaultLogger(Logger logger);

// The category stamped on new entries: the base name of argv[0]. An empty argument vector counts
// as an empty argv[0], which gives ".".
const std::string& DefaultCategory();

// Trailing "/" removed, then the last "/"-separated element: "bin/kelvo/" gives "kelvo"; an empty
// path gives "."; a path of "/" only gives "/".
std::string BaseName(std::string_view path);

// Receives each failure of the pipeline; the entry concerned is lost. The one installed at start
// writes "Error while logging: " + the failure's message + "\n" to standard error in one write,
// not through any logger, and ignores the outcome.
using ErrorHandler = void (*)(const Failure& failure);

// Installs `handler` (null restores the one installed at start) and returns the one it replaces.
ErrorHandler SetErrorHandler(ErrorHandler handler);
// Hands `failure` to the handler installed at this moment.
void HandleLoggingFailure(const Failure& failure);

inline void Debug(std::string_view message) {
  DefaultLogger().Debug(message);
}
inline void Info(std::string_view message) {
  DefaultLogger().Info(message);
}
inline void Notice(std::string_view message) {
  DefaultLogger().Notice(message);
}
inline void Warning(std::string_view message) {
  DefaultLogger().Warning(message);
}
inline void Error(std::string_view message) {
  DefaultLogger().Error(message);
}
inline void Critical(std::string_view message) {
  DefaultLogger().Critical(message);
}

template <class... Args>
void Debugf(std::string_view tmpl, const Args&... args) {
  DefaultLogger().Debugf(tmpl, args...);
}
template <class... Args>
void Infof(std::string_view tmpl, const Args&... args) {
  DefaultLogger().Infof(tmpl, args...);
}
template <class... Args>
void Noticef(std::string_view tmpl, const Args&... args) {
  DefaultLogger().Noticef(tmpl, args...);
}
template <class... Args>
void Warningf(std::string_view tmpl, const Args&... args) {
  DefaultLogger().Warningf(tmpl, args...);
}
template <class... Args>
void Errorf(std::string_view tmpl, const Args&... args) {
  DefaultLogger().Errorf(tmpl, args...);
}
template <class... Args>
void Criticalf(std::string_view tmpl, const Args&... args) {
  DefaultLogger().Criticalf(tmpl, args...);
}

}  // namespace kelvo::log
