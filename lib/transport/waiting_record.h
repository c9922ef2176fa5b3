// JetStream: the record of a run waiting at its gates, in the key-value bucket KELVO_WAITING,
// where others (kelvo-events) see what it waits for and since when. Kept by a thread of its own
// so that no request of its ever stands between a success and the launch; best effort: its
// failures are DEBUG lines, and a user without the permissions for the bucket is refused
// silently.
#pragma once

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/nats/refusals.h"

namespace kelvo {

inline constexpr char kWaitingBucket[] = "KELVO_WAITING";

class WaitingRecord {
 public:
  // Who waits; the same in every put.
  struct Run {
    std::string run;      // the run's token: the key
    std::string subject;  // its reporting subject
    std::string durable;  // its durable name, as given to ConsumerNameFor
    std::string host;
    int pid = 0;
    std::chrono::system_clock::time_point since;
  };
  struct Gate {
    std::string channel;
    std::string stream = {};
    std::string consumer = {};
    std::optional<std::uint64_t> openedBy = {};
  };

  // The thread starts here, with the signal mask of the caller. replicas: the bucket's when this
  // run makes it.
  WaitingRecord(natsConnection* nc, RefusalWatch& refusals, Run run, int replicas);
  WaitingRecord(const WaitingRecord&) = delete;
  WaitingRecord& operator=(const WaitingRecord&) = delete;
  ~WaitingRecord();  // Finish, then joins the thread

  // Puts the record with these gates (in the order of the command line); returns at once.
  void Show(std::vector<Gate> gates);
  // Deletes the record, once put, and ends the thread; returns at once.
  void Stop();
  // Stop, then waits until the thread is done, the server refused it a permission, or the wait
  // of one request has passed; true when done. A thread still busy then ends once the
  // connection is closed.
  bool Finish();

  // The record's value: one JSON object, its members in a fixed order.
  static std::string Value(const Run& run, const std::vector<Gate>& gates);

 private:
  void keep();
  bool refused() const;

  natsConnection* nc_;
  RefusalWatch& refusals_;
  const Run run_;
  const int replicas_;
  const std::vector<std::string> subjects_;  // those the user may lack the permission for

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Gate> gates_;
  bool changed_ = false;
  bool stop_ = false;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace kelvo
