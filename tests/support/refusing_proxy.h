// A loopback TCP proxy in front of a NATS server that refuses the first connections itself, as a
// server refuses an authentication: it asks for a signature of a nonce of the test's choosing,
// reads the client's CONNECT and answers -ERR 'Authorization Violation'. Every later connection
// is relayed to the server byte for byte. Everything stops in the destructor.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelvo::test {

class RefusingProxy {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<RefusingProxy>, std::string> Start(
      int serverPort, std::string nonce, int refusals);
  ~RefusingProxy();
  RefusingProxy(const RefusingProxy&) = delete;
  RefusingProxy& operator=(const RefusingProxy&) = delete;

  std::string URL() const;             // nats://127.0.0.1:PORT
  std::vector<std::string> Refused();  // the CONNECT line of each refused connection

 private:
  RefusingProxy(int listener, int port, int serverPort, std::string nonce, int refusals);
  void acceptLoop();
  void refuse(int client);
  void relay(int client);

  const int listener_, port_, serverPort_;
  const std::string nonce_;
  int refusalsLeft_;
  int stop_[2] = {-1, -1};  // a pipe: readable once the proxy stops
  std::mutex mu_;
  std::vector<std::string> refused_;
  std::vector<std::thread> relays_;  // only the accepting thread adds to it
  std::thread acceptor_;
};

}  // namespace kelvo::test
