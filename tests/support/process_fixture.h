// The processes of tests/support/process.h for a test body: a failure to start one is the
// test's failure, with the reason.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tests/support/assertions.h"
#include "tests/support/process.h"

namespace kelvo::test {

// A program started in the background, or nullptr after a failed expectation.
inline std::unique_ptr<Process> StartProgram(ProcessOptions options) {
  auto p = Process::Spawn(std::move(options));
  EXPECT_OK(p);
  return p ? std::move(*p) : nullptr;
}

// A program run to its end, or an empty result after a failed expectation.
inline RunResult RunProgram(ProcessOptions options,
                            std::chrono::milliseconds deadline = kDeadline) {
  auto r = RunProcess(std::move(options), deadline);
  EXPECT_OK(r);
  return r ? *r : RunResult{};
}

}  // namespace kelvo::test
