// What went wrong inside the logging pipeline: a formatter's or a stream's failure.
#pragma once

#include <string>

namespace kelvo::log {

struct Failure {
  std::string message;

  std::string String() const { return message; }
};

}  // namespace kelvo::log
