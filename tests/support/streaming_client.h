// A plain streaming client for the tests, independent of kelvo's own code: publishes on a
// channel and reads back everything stored on one.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::test {

class ChannelClient {
 public:
  static std::expected<std::unique_ptr<ChannelClient>, std::string> Connect(
      const std::string& url, const std::string& clusterID, const std::string& clientID);
  ~ChannelClient();
  ChannelClient(const ChannelClient&) = delete;
  ChannelClient& operator=(const ChannelClient&) = delete;

  // Publishes and waits for the server's acknowledgement; the failure's text otherwise.
  std::expected<void, std::string> Publish(const std::string& channel, std::string_view data);

  // The data of every message stored on the channel, oldest first. A marker published last
  // tells where the stored messages end, so no wait depends on timing.
  std::expected<std::vector<std::string>, std::string> History(const std::string& channel);

 private:
  struct Impl;
  explicit ChannelClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::test
