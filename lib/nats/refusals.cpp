#include "lib/nats/refusals.h"

#include <algorithm>

#include <atomic>
#include <map>

#include "lib/log/default.h"

namespace kelvo {
namespace {

// The watches by connection. The library holds a connection until the handler it queued for it
// has run, but the watch may be gone by then, so the handler finds its watch here rather than
// through a closure; the registry is never freed, as the library's threads can outlive every
// static object.
struct Registry {
  std::mutex mu;
  std::map<natsConnection*, RefusalWatch*> watches;
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::atomic<ServerErrorObserver> serverErrorObserver = nullptr;

void onAsyncError(natsConnection* nc, natsSubscription*, natsStatus s, void*) {
  // What it returns is the status of that last error, the s given here; only the text is read.
  const char* raw = nullptr;
  natsConnection_GetLastError(nc, &raw);
  // Copied at once: a later error of the connection overwrites the library's text.
  const std::string text = raw != nullptr && *raw != '\0' ? raw : natsStatus_GetText(s);
  if (auto observer = serverErrorObserver.load()) observer(text);
  if (s != NATS_NOT_PERMITTED) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.watches.find(nc);
  if (it != r.watches.end() && it->second->Tolerates(text)) return;
  log::Warningf("the server refused a permission: %s", text);
  // Closed from here, the library's thread of asynchronous callbacks, which closing never waits
  // for; it wakes every request of the connection with "connection closed".
  if (it != r.watches.end() && it->second->Ends(text)) natsConnection_Close(nc);
}

}  // namespace

void ObserveServerErrors(ServerErrorObserver observer) {
  serverErrorObserver = observer;
}

natsStatus ReportRefusals(natsOptions* opts) {
  return natsOptions_SetErrorHandler(opts, onAsyncError, nullptr);
}

RefusalWatch::RefusalWatch(natsConnection* nc, std::string inboxPrefix, std::string subject)
    : nc_(nc), inboxPrefix_(std::move(inboxPrefix)), subject_(std::move(subject)) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.watches[nc_] = this;
}

RefusalWatch::~RefusalWatch() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.watches.erase(nc_);
}

std::optional<std::string> RefusalWatch::Refusal() const {
  std::lock_guard lock(mu_);
  return refusal_;
}

bool RefusalWatch::Ends(std::string_view refusal) {
  // The server's texts: `Permissions Violation for Publish to "SUBJECT"` and
  // `Permissions Violation for Subscription to "SUBJECT"`.
  auto names = [&](const std::string& part) {
    return refusal.find(part) != std::string_view::npos;
  };
  if (!names("Publish to \"$JS.API.") && !names("Subscription to \"" + inboxPrefix_ + ".") &&
      (subject_.empty() || !names("Publish to \"" + subject_ + "\""))) {
    return false;
  }
  std::lock_guard lock(mu_);
  if (!refusal_) refusal_ = std::string(refusal);
  return true;
}

void RefusalWatch::Expect(const std::string& subject) {
  std::lock_guard lock(mu_);
  expected_.insert(subject);
  if (subject.starts_with("$JS.API.")) expectedRequests_.insert(subject);
}

void RefusalWatch::Unexpect(const std::string& subject) {
  std::lock_guard lock(mu_);
  if (auto it = expected_.find(subject); it != expected_.end()) expected_.erase(it);
  if (!expected_.contains(subject)) refusedExpected_.erase(subject);
}

bool RefusalWatch::Refused(const std::string& subject) const {
  std::lock_guard lock(mu_);
  return refusedExpected_.contains(subject);
}

bool RefusalWatch::Tolerates(std::string_view refusal) {
  auto names = [&](const std::string& subject) {
    return refusal.find("Publish to \"" + subject + "\"") != std::string_view::npos ||
           refusal.find("Subscription to \"" + subject + "\"") != std::string_view::npos;
  };
  std::lock_guard lock(mu_);
  for (const std::string& subject : expected_) {
    if (!names(subject)) continue;
    refusedExpected_.insert(subject);
    ++tolerated_;
    return true;
  }
  if (std::ranges::any_of(expectedRequests_, names)) {
    ++tolerated_;
    return true;
  }
  return false;
}

std::uint64_t RefusalWatch::Tolerations() const {
  std::lock_guard lock(mu_);
  return tolerated_;
}

}  // namespace kelvo
