// The servers of tests/support/servers.h for a test body: a failure to start is the test's
// failure, with the reason.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/assertions.h"
#include "tests/support/servers.h"

namespace kelvo::test {

// A streaming server for the test, or nullptr after a failed expectation.
inline std::unique_ptr<StreamingServer> StartStreamingServer(ServerOptions options = {}) {
  auto s = StreamingServer::Start(std::move(options));
  EXPECT_OK(s);
  return s ? std::move(*s) : nullptr;
}

}  // namespace kelvo::test
