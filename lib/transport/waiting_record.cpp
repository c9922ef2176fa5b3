#include "lib/transport/waiting_record.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <system_error>

#include "lib/log/default.h"
#include "lib/nats/nats_handle.h"
#include "lib/nats/nats_status.h"
#include "lib/text/escape.h"

namespace kelvo {
namespace {

constexpr std::int64_t kRequestWaitMs = 5000;
// Put again this often while the run waits, so that the bucket's lifetime removes only the
// records of runs that died without taking theirs back.
constexpr auto kRefresh = std::chrono::hours(1);
constexpr std::int64_t kLifetimeNs = 24LL * 3600 * 1'000'000'000;
// How often the close looks whether the server refused the record's requests.
constexpr auto kFinishSlice = std::chrono::milliseconds(10);

// RFC 3339 in UTC with milliseconds: 2027-01-04T16:00:00.123Z.
std::string utcMillis(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t seconds = std::time_t(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(ms % 1000));
  return text;
}

void stringMember(std::string& out, std::string_view name, std::string_view value) {
  out += '"';
  out += name;
  out += "\":";
  AppendJSONString(out, value);
}

// The bucket, found or made; a run racing this one to make it is as good.
natsStatus openBucket(KvStore& store, jsCtx* js, int replicas) {
  kvStore* raw = nullptr;
  natsStatus s = js_KeyValue(&raw, js, kWaitingBucket);
  if (s == NATS_NOT_FOUND) {
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = kWaitingBucket;
    config.History = 1;
    config.TTL = kLifetimeNs;
    config.StorageType = js_FileStorage;
    config.Replicas = replicas;
    s = js_CreateKeyValue(&raw, js, &config);
    if (s != NATS_OK && js_KeyValue(&raw, js, kWaitingBucket) == NATS_OK) s = NATS_OK;
  }
  store.reset(raw);
  return s;
}

}  // namespace

WaitingRecord::WaitingRecord(natsConnection* nc, RefusalWatch& refusals, Run run, int replicas)
    : nc_(nc),
      refusals_(refusals),
      run_(std::move(run)),
      replicas_(replicas),
      subjects_{std::string("$JS.API.STREAM.INFO.KV_") + kWaitingBucket,
                std::string("$JS.API.STREAM.CREATE.KV_") + kWaitingBucket,
                std::string("$KV.") + kWaitingBucket + "." + run_.run} {
  try {
    thread_ = std::thread([this] { keep(); });
  } catch (const std::system_error& e) {
    log::Debugf("could not start the record of the waiting run: %s", e.what());
    done_ = true;
  }
}

WaitingRecord::~WaitingRecord() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void WaitingRecord::Show(std::vector<Gate> gates) {
  std::lock_guard lock(mu_);
  gates_ = std::move(gates);
  changed_ = true;
  wake_.notify_all();
}

void WaitingRecord::Stop() {
  std::lock_guard lock(mu_);
  stop_ = true;
  wake_.notify_all();
}

bool WaitingRecord::Finish() {
  Stop();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestWaitMs);
  std::unique_lock lock(mu_);
  while (!done_) {
    // A refused request is answered by nobody: its wait would pass in full.
    if (refused() || std::chrono::steady_clock::now() >= deadline) return false;
    wake_.wait_for(lock, kFinishSlice);
  }
  return true;
}

bool WaitingRecord::refused() const {
  for (const std::string& subject : subjects_) {
    if (refusals_.Refused(subject)) return true;
  }
  return false;
}

std::string WaitingRecord::Value(const Run& run, const std::vector<Gate>& gates) {
  std::string out = "{";
  stringMember(out, "run", run.run);
  out += ',';
  stringMember(out, "subject", run.subject);
  out += ',';
  stringMember(out, "durable", run.durable);
  out += ',';
  stringMember(out, "host", run.host);
  out += ",\"pid\":" + std::to_string(run.pid) + ",\"since\":\"" + utcMillis(run.since) +
         "\",\"gates\":[";
  for (std::size_t i = 0; i < gates.size(); ++i) {
    const Gate& gate = gates[i];
    if (i > 0) out += ',';
    out += '{';
    stringMember(out, "channel", gate.channel);
    out += ',';
    stringMember(out, "stream", gate.stream);
    out += ',';
    stringMember(out, "consumer", gate.consumer);
    out += gate.openedBy ? ",\"open\":true,\"sequence\":" + std::to_string(*gate.openedBy)
                         : std::string(",\"open\":false");
    out += '}';
  }
  out += "]}";
  return out;
}

void WaitingRecord::keep() {
  for (const std::string& subject : subjects_) refusals_.Expect(subject);
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = kRequestWaitMs;
  jsCtx* rawJs = nullptr;
  const bool hasContext = natsConnection_JetStream(&rawJs, nc_, &options) == NATS_OK;
  JsCtx js(rawJs);
  KvStore store;
  bool shown = false;         // a put succeeded: there is a record to take back
  bool gaveUp = !hasContext;  // the server refused a permission: no more tries
  const std::string key = run_.run;
  std::unique_lock lock(mu_);
  while (true) {
    const bool woken = wake_.wait_for(lock, kRefresh, [this] { return stop_ || changed_; });
    if (stop_) break;
    if (!woken && !gates_.empty()) changed_ = true;  // the hourly put
    if (!changed_ || gaveUp) continue;
    changed_ = false;
    const std::string value = Value(run_, gates_);
    lock.unlock();
    natsStatus s = store ? NATS_OK : openBucket(store, js.get(), replicas_);
    if (s != NATS_OK) {
      if (refused()) {
        gaveUp = true;
      } else {
        log::Debugf("could not find or make bucket %s for the waiting run: %s", kWaitingBucket,
                    NatsFailure(s));
      }
    } else {
      s = kvStore_Put(nullptr, store.get(), key.c_str(), value.data(), int(value.size()));
      if (s == NATS_OK) {
        shown = true;
      } else if (refused()) {
        gaveUp = true;
      } else {
        log::Debugf("could not record the waiting run in %s: %s", kWaitingBucket, NatsFailure(s));
      }
    }
    lock.lock();
  }
  lock.unlock();
  if (shown) {
    if (natsStatus s = kvStore_Delete(store.get(), key.c_str()); s != NATS_OK && !refused()) {
      log::Debugf("could not delete the waiting run's record from %s: %s", kWaitingBucket,
                  NatsFailure(s));
    }
  }
  store.reset();
  js.reset();
  for (const std::string& subject : subjects_) refusals_.Unexpect(subject);
  lock.lock();
  done_ = true;
  wake_.notify_all();
}

}  // namespace kelvo
