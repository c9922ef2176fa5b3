// kelvo-events serve: one read-only page of the chain and the data behind it, over HTTP.
//
// One thread reads the chain from the server every moment and keeps the answers made of it
// (the page's JSON, the laid-out graph, /api/jobs, /metrics); the HTTP threads, a fixed few,
// only hand those out, so that any number of open pages costs the event server nothing more.
#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/kelvo-events/commands.h"
#include "cmd/kelvo-events/connect.h"
#include "cmd/kelvo-events/page.h"
#include "lib/base/systext.h"
#include "lib/chain/chain.h"
#include "lib/log/default.h"
#include "lib/supervise/signals.h"

namespace kelvo::events {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kReadGap = 250ms;               // the least time between two readings of the chain
constexpr std::size_t kThreads = 8;            // HTTP threads; a page holds one only while it asks
constexpr std::size_t kHistory = 40;           // a subject's events shown as its runs
constexpr std::size_t kUpstreamHistory = 200;  // an upstream's events searched for a release

// The answers made of one reading of the chain.
struct Snapshot {
  Clock::time_point readWhen;  // the reading's end, for its age on the page
  chain::Chain chain;
  std::set<std::string, std::less<>> subjects;
  std::uint64_t version = 0, graph = 0;
  std::string page;  // ChainJSON
  std::string svg, jobs, metrics;
};

class Board {
 public:
  std::shared_ptr<const Snapshot> Get() {
    std::lock_guard lock(mu_);
    return snapshot_;
  }
  void Put(std::shared_ptr<const Snapshot> snapshot) {
    std::lock_guard lock(mu_);
    snapshot_ = std::move(snapshot);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<const Snapshot> snapshot_;
};

// The source behind a lock: the reader thread and a page's run detail share it.
class SharedSource {
 public:
  explicit SharedSource(std::unique_ptr<chain::Source> source) : source_(std::move(source)) {}
  std::expected<chain::Chain, Failure> Read(const std::vector<std::string>& subjects) {
    std::lock_guard lock(mu_);
    return source_->Read(subjects);
  }
  std::expected<std::vector<Message>, Failure> History(const std::string& subject, std::size_t n) {
    std::lock_guard lock(mu_);
    return source_->History(subject, n);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<chain::Source> source_;
};

// Reads the chain until stopped; the first reading is on the board before Start returns.
class Reader {
 public:
  Reader(SharedSource& source, Board& board, std::vector<std::string> subjects, std::string where)
      : source_(source), board_(board), subjects_(std::move(subjects)), where_(std::move(where)) {}
  ~Reader() { Stop(); }

  [[nodiscard]] std::expected<void, Failure> Start() {
    if (auto first = readOnce(); !first) return first;
    thread_ = std::thread([this] { loop(); });
    return {};
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    // A large chain is read no more than half the time: the gap grows with the reading.
    while (!wake_.wait_for(lock, std::max<Clock::duration>(kReadGap, readTook_),
                           [this] { return stop_; })) {
      lock.unlock();
      const auto start = Clock::now();
      auto read = readOnce();
      readTook_ = Clock::now() - start;
      log::Debugf("read the chain in %d ms",
                  std::chrono::duration_cast<std::chrono::milliseconds>(readTook_).count());
      if (!read && read.error().String() != lastProblem_) {
        lastProblem_ = read.error().String();
        Say("reading the chain: " + lastProblem_);
      } else if (read) {
        lastProblem_.clear();
      }
      lock.lock();
    }
  }

  std::expected<void, Failure> readOnce() {
    auto chain = source_.Read(subjects_);
    if (!chain) return std::unexpected(chain.error());
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->readWhen = Clock::now();
    auto previous = board_.Get();
    // The version moves only when what the page shows moves; the time of the reading is not.
    chain::Chain timeless = *chain;
    timeless.readAt = 0;
    std::string content = ChainJSON(timeless, 0, 0, where_);
    snapshot->version = previous ? previous->version + (content != content_) : 1;
    content_ = std::move(content);
    std::string key = GraphKey(*chain);
    // A large graph is laid out again at most every few of its layouts' time, the page
    // recolours its nodes meanwhile.
    const bool due = Clock::now() - lastLayout_ >= 2 * layoutTook_;
    if (!previous || (key != graphKey_ && due)) {
      const auto start = Clock::now();
      auto svg = GraphSVG(*chain);
      lastLayout_ = Clock::now();
      layoutTook_ = lastLayout_ - start;
      snapshot->svg = svg ? std::move(*svg) : std::string();
      if (!svg) Say("laying the graph out: " + svg.error().String());
      snapshot->graph = previous ? previous->graph + 1 : 1;
      graphKey_ = std::move(key);
    } else {
      snapshot->svg = previous->svg;
      snapshot->graph = previous->graph;
    }
    snapshot->page = ChainJSON(*chain, snapshot->version, snapshot->graph, where_);
    snapshot->jobs = chain::JobsJSON(*chain);
    snapshot->metrics = chain::Prometheus(*chain);
    for (const auto& job : chain->jobs) snapshot->subjects.insert(job.subject);
    snapshot->chain = std::move(*chain);
    board_.Put(std::move(snapshot));
    return {};
  }

  SharedSource& source_;
  Board& board_;
  const std::vector<std::string> subjects_;
  const std::string where_;
  std::string content_, graphKey_, lastProblem_;
  Clock::time_point lastLayout_{};
  Clock::duration layoutTook_{}, readTook_{};
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

bool isLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr four{};
  if (inet_pton(AF_INET, host.c_str(), &four) == 1) return (ntohl(four.s_addr) >> 24) == 127;
  in6_addr six{};
  if (inet_pton(AF_INET6, host.c_str(), &six) == 1) return IN6_IS_ADDR_LOOPBACK(&six);
  return false;
}

// Why the address cannot be bound, as the kernel says it: httplib only says that it failed.
std::string bindProblem(const ListenAddress& address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(address.port);
  if (int rc = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return gai_strerror(rc);
  std::string problem = "it cannot be bound";
  for (addrinfo* at = found; at; at = at->ai_next) {
    const int fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
    if (fd < 0) continue;
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const int rc = bind(fd, at->ai_addr, at->ai_addrlen);
    const int err = errno;
    close(fd);
    if (rc != 0) {
      problem = err == EADDRINUSE
                    ? "the address is in use (another program listens there; choose another "
                      "with --listen ADDRESS:PORT)"
                    : ErrnoText(err);
      break;
    }
  }
  freeaddrinfo(found);
  return problem;
}

// Types with a charset, which httplib does not compress: it would compress a large graph or
// chain with Brotli at its slowest quality, seconds for 1,000 jobs, on every change.
constexpr const char* kJSON = "application/json; charset=utf-8";
constexpr const char* kSVG = "image/svg+xml; charset=utf-8";

void secure(httplib::Response& response) {
  response.set_header("Content-Security-Policy",
                      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                      "connect-src 'self'; base-uri 'none'; form-action 'none'; "
                      "frame-ancestors 'none'");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_header("Cache-Control", "no-store");
}

std::string regexOf(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/') out += '\\';
    out += c;
  }
  return out;
}

// The run detail of one subject the chain holds, with what released each run.
std::expected<std::string, Failure> runsOf(SharedSource& source, const std::string& subject) {
  auto events = source.History(subject, kHistory);
  if (!events) return std::unexpected(events.error());
  std::set<std::string> channels;
  for (const auto& message : *events)
    for (const auto& item : AfterItems(message.After)) channels.insert(item.first);
  std::vector<Upstream> upstream;
  for (const auto& channel : channels) {
    auto history = source.History(channel, kUpstreamHistory);
    if (history) upstream.push_back({channel, 0, std::move(*history)});
  }
  return RunsJSON(subject, *events, upstream);
}

void routes(httplib::Server& server, Board& board, SharedSource& source) {
  for (const Asset& asset : Assets()) {
    server.Get(regexOf(asset.path), [&asset](const httplib::Request&, httplib::Response& res) {
      secure(res);
      res.set_content(std::string(asset.body), std::string(asset.type).c_str());
    });
  }
  server.Get("/api/chain", [&board](const httplib::Request& req, httplib::Response& res) {
    secure(res);
    auto snapshot = board.Get();
    // By this server's clock, so that a page on a machine whose clock is off still tells a
    // reading that stopped (the event server does not answer) from a quiet chain.
    res.set_header("Kelvo-Read-Ago-Ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      Clock::now() - snapshot->readWhen)
                                      .count()));
    if (req.has_param("since") &&
        req.get_param_value("since") == std::to_string(snapshot->version)) {
      res.set_content("{\"version\":" + std::to_string(snapshot->version) +
                          ",\"unchanged\":true,\"readAt\":" +
                          std::to_string(snapshot->chain.readAt / 1'000'000) + "}",
                      kJSON);
      return;
    }
    res.set_content(snapshot->page, kJSON);
  });
  server.Get("/api/graph.svg", [&board](const httplib::Request&, httplib::Response& res) {
    secure(res);
    res.set_content(board.Get()->svg, kSVG);
  });
  server.Get("/api/jobs", [&board](const httplib::Request&, httplib::Response& res) {
    secure(res);
    res.set_content(board.Get()->jobs, kJSON);
  });
  server.Get("/metrics", [&board](const httplib::Request&, httplib::Response& res) {
    secure(res);
    res.set_content(board.Get()->metrics, "text/plain; version=0.0.4; charset=utf-8");
  });
  server.Get("/api/runs", [&board, &source](const httplib::Request& req, httplib::Response& res) {
    secure(res);
    const std::string subject = req.get_param_value("subject");
    // Only a subject of the chain: the page reads nothing else from the server.
    if (!board.Get()->subjects.contains(subject)) {
      res.status = 404;
      res.set_content("{\"error\":\"no such job\"}", kJSON);
      return;
    }
    auto runs = runsOf(source, subject);
    if (!runs) {
      res.status = 502;
      std::string body = "{\"error\":";
      AppendJSONString(body, runs.error().String());
      res.set_content(body + "}", kJSON);
      return;
    }
    res.set_content(*runs, kJSON);
  });
  // Read-only: nothing on this listener changes anything.
  const auto refuse = [](const httplib::Request&, httplib::Response& res) {
    secure(res);
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("read-only\n", "text/plain");
  };
  server.Post(".*", refuse);
  server.Put(".*", refuse);
  server.Patch(".*", refuse);
  server.Delete(".*", refuse);
}

// Behind a loopback address, the page answers only to its own names: a web page elsewhere
// that rebinds its name to this machine gets nothing.
void guardHost(httplib::Server& server, const ListenAddress& address) {
  if (!isLoopback(address.host)) return;
  const std::string port = ":" + std::to_string(address.port);
  std::set<std::string> names = {"localhost" + port, "127.0.0.1" + port, "[::1]" + port,
                                 address.String()};
  server.set_pre_routing_handler([names](const httplib::Request& req, httplib::Response& res) {
    if (names.contains(req.get_header_value("Host")))
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = 421;
    res.set_content("this server answers to " + *names.begin() + "\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
}

}  // namespace

int Serve(const Options& options, const Environment& env) {
  auto choice = TransportFrom(env);
  if (!choice) return Fail(choice.error());
  if (auto refused = NeedsJetStream("serve", *choice); !refused) return Fail(refused.error());
  if (auto checked = CheckFilters(options, *choice); !checked) return Fail(checked.error());
  auto address = ListenAddressOf(options.listen.empty() ? kDefaultListen : options.listen);
  if (!address) return Fail(address.error());

  // The HTTP threads and the reader are born with these blocked; the wait below takes them.
  const sigset_t ending = EndingSignals();
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // SO_REUSEADDR alone: httplib's default SO_REUSEPORT would let a second server share the port
  // unnoticed.
  server.set_socket_options([](int fd) {
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.set_keep_alive_timeout(5);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_payload_max_length(4096);
  if (!server.bind_to_port(address->host, address->port)) {
    return Fail(
        Failure::Plain("cannot listen on " + address->String() + ": " + bindProblem(*address)));
  }

  auto source = ConnectSource(options, *choice);
  if (!source) return Fail(source.error());
  SharedSource shared(std::move(*source));
  Board board;
  Reader reader(shared, board, options.subjects, Where(options, *choice));
  if (auto started = reader.Start(); !started) return Fail(started.error());

  routes(server, board, shared);
  guardHost(server, *address);
  std::atomic<bool> ended = false;
  std::thread listener([&server, &ended] {
    server.listen_after_bind();
    ended = true;
  });
  Say("serving the chain of " + Where(options, *choice) + " on http://" + address->String() +
      "/ (read-only); " + EndingSignalNames() + " ends it");

  const timespec poll{.tv_sec = 0, .tv_nsec = 200'000'000};
  bool signalled = false;
  while (!ended && !signalled) signalled = sigtimedwait(&ending, nullptr, &poll) > 0;
  server.stop();
  listener.join();
  reader.Stop();
  if (!signalled) return Fail(Failure::Plain("the HTTP server on " + address->String() + " ended"));
  return 0;
}

}  // namespace kelvo::events
