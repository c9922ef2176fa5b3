// kelvo-events check: a run's way to the point of its launch, taken with kelvo's own settings and
// connection code, and said line by line. kelvo's texts before the launch stay as they are
// (scripts and peers match them); the diagnosis behind each lives here. What the client library
// cannot tell (why a URL led to no server, what a server refused while a request timed out) is
// found out beside kelvo's connection: each URL is reached on its own, and the errors servers
// report on any connection of this process are kept.
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "cmd/kelvo-events/commands.h"
#include "cmd/kelvo-events/connect.h"
#include "cmd/kelvo-events/reach.h"
#include "lib/log/writer.h"
#include "lib/nats/credentials.h"
#include "lib/nats/nats_handle.h"
#include "lib/nats/nats_options.h"
#include "lib/nats/nats_status.h"
#include "lib/nats/refusals.h"
#include "lib/nats/subject.h"
#include "lib/text/escape.h"
#include "lib/text/server_list.h"
#include "lib/text/split.h"
#include "lib/transport/jetstream_conn.h"

namespace kelvo::events {
namespace {

// As long as kelvo gives one server to open its connection.
constexpr auto kReachWait = std::chrono::milliseconds(2000);
// The advice in diagnose puts this wait in words ("within 5 s"), as reachText does with the 2 s of
// kReachWait, so a new value here needs a new text there.
constexpr std::int64_t kApiWaitMs = 5000;  // kelvo's wait for a JetStream request

// Each line goes out as it is found, so that a slow step shows where it is.
void say(const std::string& line) {
  // A failed write is dropped, so a closed standard output neither stops the check nor changes its
  // exit status.
  IgnoreError(log::DescriptorStream(STDOUT_FILENO).Write(line + "\n"));
}
// The indent puts the advice under the finding said just before it, so the finding has to be said
// first.
void advise(const std::string& line) {
  say("  do: " + line);
}

// What servers reported on any connection of the process, each text once, oldest first.
std::mutex serverErrorsMu;
// Both functions below hold serverErrorsMu for the whole of their access, so a report that comes
// in while a diagnosis takes the list is either in that list or kept for the next one.
std::vector<std::string> serverErrors;

void keepServerError(const std::string& text) {
  std::lock_guard lock(serverErrorsMu);
  // A server that repeats one refusal on several connections or retries gives a single line in the
  // diagnosis.
  if (std::ranges::find(serverErrors, text) == serverErrors.end()) serverErrors.push_back(text);
}

std::vector<std::string> takeServerErrors() {
  std::lock_guard lock(serverErrorsMu);
  // The exchange leaves an empty list under the same lock, so a text is said once and a later
  // diagnosis starts with what came after this one.
  return std::exchange(serverErrors, {});
}

// A variable set to an empty string counts as unset, so NATS_CREDS="" does not appear as an offer,
// nor as a setting that a URL overrides.
std::optional<std::string> setting(const Environment& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// The credentials a connection offers, as ApplyCredentials chooses them; never a secret.
enum class Offered { URL, Creds, NKey, User, UserWithoutPassword };
// The kind picks the advice in adviseOnCredentials; the text is what gets printed, so it may name
// a file, a user or a public key but not a password or seed.
struct Offer {
  Offered kind;
  std::string text;
};

// The user part of a URL holds a password after a ':'; without one it is a token.
bool hasPassword(std::string_view url) {
  // The scheme goes first because its own ':' would pass for the one before a password.
  if (auto sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
  return url.substr(0, url.rfind('@')).find(':') != std::string_view::npos;
}

// A file that yields no public key gives an empty note, so the credentials line still names the
// file.
std::string keyNote(const std::string& path) {
  auto key = UserPublicKeyIn(path);
  return key ? " (public key " + *key + ")" : "";
}

// User parts in URLs come first and shut out the environment. Without them each kind set there is
// listed, so NATS_CREDS and NATS_USER together give two offers, in that order.
std::vector<Offer> offered(const std::vector<std::string>& urls, const Environment& env) {
  std::vector<Offer> offers;
  for (const std::string& url : urls) {
    if (!text::HasUserInfo(url)) continue;
    offers.push_back(
        {Offered::URL, std::string(hasPassword(url) ? "a user and password" : "a token") +
                           " in the URL " + text::WithoutUserInfo(url)});
  }
  // This return is what lets credentialsLine and adviseOnCredentials rely on URL offers never
  // being mixed with offers from the environment.
  if (!offers.empty()) return offers;
  if (auto creds = setting(env, "NATS_CREDS")) {
    offers.push_back({Offered::Creds, "a user JWT and its NKey seed from NATS_CREDS " +
                                          Quote(*creds) + keyNote(*creds)});
  }
  if (auto nkey = setting(env, "NATS_NKEY")) {
    offers.push_back(
        {Offered::NKey, "an NKey seed from NATS_NKEY " + Quote(*nkey) + keyNote(*nkey)});
  }
  if (auto user = setting(env, "NATS_USER")) {
    if (setting(env, "NATS_PASSWORD")) {
      offers.push_back({Offered::User, "user " + Quote(*user) +
                                           " from NATS_USER with the password of NATS_PASSWORD"});
    } else {
      // A kind of its own, since the advice differs: the password may be missing, or the user may
      // be set by mistake for a server that wants something else.
      offers.push_back({Offered::UserWithoutPassword,
                        "user " + Quote(*user) + " from NATS_USER, without a password"});
    }
  }
  return offers;
}

std::string credentialsLine(const std::vector<Offer>& offers, const Environment& env) {
  if (offers.empty()) return "credentials: none (NATS_CREDS, NATS_NKEY and NATS_USER are not set)";
  std::string line = "credentials: ";
  // Comparing addresses finds the first element, which gets no separator before it.
  for (const Offer& o : offers) line += (&o == &offers.front() ? "" : "; ") + o.text;
  // The first offer stands for them all here, as offered gives either URL offers alone or none.
  // The variables that are set but overridden are then named: a token in the URL with NATS_USER
  // set ends in "(NATS_USER not used: credentials in a URL win)".
  if (offers.front().kind == Offered::URL) {
    std::vector<std::string_view> given;
    for (std::string_view name : {"NATS_CREDS", "NATS_NKEY", "NATS_USER", "NATS_PASSWORD"}) {
      if (setting(env, name)) given.push_back(name);
    }
    const std::string unused = text::Join(given, ", ");
    if (!unused.empty()) line += " (" + unused + " not used: credentials in a URL win)";
  }
  return line;
}

// Any one of the three reasons turns the line to "on", and all that hold are listed. NATS_KEY is
// no reason by itself: it is shown only beside NATS_CERT, as an empty quoted string when unset.
std::string tlsLine(const std::vector<std::string>& urls, const Environment& env) {
  std::vector<std::string> parts;
  if (text::WantsTLS(urls)) parts.emplace_back("a tls:// URL asks for it");
  if (auto ca = setting(env, "NATS_CA"))
    parts.push_back("CA certificates from NATS_CA " + Quote(*ca));
  if (auto cert = setting(env, "NATS_CERT")) {
    parts.push_back("client certificate from NATS_CERT " + Quote(*cert) + " and NATS_KEY " +
                    Quote(setting(env, "NATS_KEY").value_or("")));
  }
  if (parts.empty()) return "TLS: off (no tls:// URL, NATS_CA or NATS_CERT)";
  std::string line = "TLS: on: ";
  for (const auto& p : parts) line += (&p == &parts.front() ? "" : "; ") + p;
  return line;
}

// Gives the part of a line after the server's URL. The switch has no default, so that a compiler
// can warn when a new kind is left without a text.
std::string reachText(const Reach& r) {
  using K = Reach::Kind;
  switch (r.kind) {
    case K::Answered: {
      // What a server says of itself is shown as words of a failure text are; a version only
      // when it looks like one.
      const bool version = !r.info.version.empty() &&
                           r.info.version.find_first_not_of(
                               "0123456789.-+abcdefghijklmnopqrstuvwxyz") == std::string::npos;
      // A version with a space, a capital letter or a quote in it is left out, and the line then
      // reads: nats-server "n1" answers (JetStream on, asks for TLS).
      std::string text = "nats-server " + (version ? r.info.version + " " : "");
      text += r.info.name.empty() ? "answers" : Quote(r.info.name) + " answers";
      std::string traits = r.info.jetstream ? "JetStream on" : "no JetStream";
      if (r.info.auth) traits += ", asks for authentication";
      if (r.info.tls) traits += ", asks for TLS";
      return text + " (" + traits + ")";
    }
    case K::BadAddress:
      return "no host and port can be read from this URL";
    case K::UnknownHost:
      return "the host name is not known (" + r.detail + ")";
    case K::Refused:
      return "refused the connection: nothing listens on this port";
    case K::Timeout:
      return "no TCP connection within 2 s (timeout): the host is down, or a firewall drops it";
    case K::Unreachable:
      return "cannot be reached (" + r.detail + ")";
    case K::Silent:
      return "accepts connections but never answers (nothing within 2 s): a NATS server that "
             "is stopped, frozen or overloaded, or a port of another program";
    case K::NotNats:
      return "answers, but not as a NATS server: " + r.detail;
  }
  return "";
}

// What the NATS client makes of one server of the list, with kelvo's options.
natsStatus connectTo(const std::vector<std::string>& urls, const std::string& url,
                     std::string& why) {
  // The options are built from the whole list and only then narrowed to one server, so each server
  // is tried with the credentials and TLS that kelvo's own connection would use, not with those
  // its URL alone would give.
  auto opts = NatsOptionsFor(urls);
  if (!opts) {
    why = opts.error().String();
    // This status has no case in sayConnect, so its default branch prints the reason put in why.
    return NATS_ERR;
  }
  const char* one[] = {url.c_str()};
  natsStatus s = natsOptions_SetServers(opts->get(), one, 1);
  natsConnection* raw = nullptr;
  if (s == NATS_OK)
    s = ConnectRetryingAuthRefusal([&] { return natsConnection_Connect(&raw, opts->get()); });
  why = s == NATS_OK ? "" : LastErrorText();
  // raw is still null after a failure, and the handle then holds nothing to close. A connection
  // that did open served only for the trial and is closed at once.
  NatsConnection nc(raw);
  if (nc) natsConnection_Close(nc.get());
  return s;
}

// The line of a server that answered, and what to do when it would not take kelvo.
void sayConnect(const std::string& shown, const Reach& reach, natsStatus s,
                const std::string& why) {
  const std::string head = shown + ": " + reachText(reach) + "; ";
  switch (s) {
    case NATS_OK:
      say(head + "connected");
      return;
    case NATS_CONNECTION_AUTH_FAILED:
      // No advice here: another server of the list may still take the credentials. If kelvo's own
      // connection is refused too, diagnose gives the advice for each offer.
      say(head + "authorization violation: it refused the credentials offered");
      return;
    case NATS_SECURE_CONNECTION_REQUIRED:
      say(head + "it asks for TLS");
      advise("use a tls:// URL, or set NATS_CA to the certificate authority of the server");
      return;
    case NATS_SECURE_CONNECTION_WANTED:
      say(head + "TLS failure: the server offers no TLS, which the settings ask for");
      advise("give a URL of a server with TLS, or drop tls:// and NATS_CA for this one");
      return;
    case NATS_SSL_ERROR:
      say(head + "TLS failure: " + why);
      advise(
          "trust the server's certificate authority (NATS_CA, or SSL_CERT_FILE), and name the "
          "server as its certificate does");
      return;
    default:
      // The library's own text says more than the status, but it can be empty; the status is then
      // put in words instead.
      say(head + "no connection: " + (why.empty() ? NatsFailure(s).String() : why));
      return;
  }
}

// What diagnose needs beside the failure itself. The two references point at objects of Check and
// its caller, which must outlive this one. Check fills reaches in the order of urls, so reaches[i]
// belongs to urls[i]; before that loop it is empty and the three methods below answer false or "".
struct Findings {
  const Options& options;
  const TransportChoice& choice;
  std::vector<std::string> urls;
  std::vector<Offer> offers;
  std::vector<Reach> reaches;

  bool anyAnswered() const {
    return std::ranges::any_of(reaches,
                               [](const Reach& r) { return r.kind == Reach::Kind::Answered; });
  }
  bool anySilent() const {
    return std::ranges::any_of(reaches,
                               [](const Reach& r) { return r.kind == Reach::Kind::Silent; });
  }
  // The first server that answered with JetStream on, shown without its user part; empty when
  // there is none. The index is shared between reaches and urls, so neither may be sorted or
  // filtered alone.
  std::string jetStreamServer() const {
    for (std::size_t i = 0; i < reaches.size(); ++i) {
      if (reaches[i].kind == Reach::Kind::Answered && reaches[i].info.jetstream)
        return text::WithoutUserInfo(urls[i]);
    }
    return "";
  }
};

void adviseOnCredentials(const Findings& f) {
  if (f.offers.empty()) {
    advise(
        "the server asks for credentials and none were offered: set NATS_CREDS, NATS_NKEY, or "
        "NATS_USER and NATS_PASSWORD, or give them in the URL");
    return;
  }
  // The client library does not tell which of several offers was turned down, so each one gets its
  // own advice.
  for (const Offer& o : f.offers) {
    switch (o.kind) {
      case Offered::URL:
        advise("correct the user part of the URL in -s or NATS_URL");
        break;
      case Offered::Creds:
        advise(
            "the server must trust the account that signed the user's JWT (its operator and "
            "resolver), and the JWT must be neither expired nor revoked; or give the "
            "credentials file of a user it knows in NATS_CREDS");
        break;
      case Offered::NKey:
        advise(
            "add the public key to the server's users ({ nkey: U... } in its authorization "
            "block), or give the seed of a user it knows in NATS_NKEY");
        break;
      case Offered::User:
        advise("correct NATS_USER or NATS_PASSWORD to a user the server knows");
        break;
      case Offered::UserWithoutPassword:
        advise(
            "NATS_USER is set without NATS_PASSWORD: set the password too, or unset NATS_USER "
            "if the server asks for another kind of credentials");
        break;
    }
  }
}

// The server's own words for what it refused while a request went unanswered.
bool sayServerErrors() {
  // Taking the list also clears it, so the same refusal is not blamed for a later failure.
  const auto errors = takeServerErrors();
  for (const std::string& e : errors) say("the server said: " + e);
  if (errors.empty()) return false;
  advise(
      "allow the user what the server refused (permissions in its authorization block, or in "
      "the user's JWT): kelvo publishes on its subjects and on $JS.API.> (JetStream) or _STAN.> "
      "(NATS Streaming), and subscribes to _INBOX.> and to the channels it waits on");
  return true;
}

// Picks the advice by words in the failure's text, case-sensitive and in this order. A text with
// both "replicas" and "maximum" gets the advice on replicas, since the wider words "maximum",
// "limit" and "storage" are tried last.
void adviseOnStream(const std::string& text, const Findings& f) {
  auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
  if (has("replicas") || has("peers") || has("insufficient resources")) {
    // The number is the one in force, from the setting or its default, so the operator sees what
    // to lower: 3 on a single server has to become 1.
    advise("KELVO_STREAM_REPLICAS (" + std::to_string(f.choice.streamReplicas) +
           ") asks for more replicas than the servers can place: lower it to the number of "
           "JetStream servers of the cluster, or make the stream yourself");
  } else if (has("overlap")) {
    advise(
        "a stream of the operator's holds subjects that overlap this one without capturing it: "
        "let one stream capture the subject (widen that stream, or make one for it), or remove "
        "kelvo's streams before an operator's stream takes their subjects");
  } else if (has("maximum") || has("limit") || has("storage")) {
    advise(
        "the account's JetStream limits refuse another stream: raise them, or remove streams it no "
        "longer needs");
  } else {
    advise("make a stream that captures the subject yourself; kelvo uses it as it is");
  }
}

// Says what a run's failure comes from and what to do about it.
void diagnose(const Failure& failure, const Findings& f) {
  // The branches below compare against the exact texts of kelvo and the client library. A text
  // reworded elsewhere without a change here falls through to the last branch, which only points
  // to the README.
  const std::string text = failure.String();
  say("kelvo says: " + text);
  // Asked before the text is looked at: a request the server refuses for lack of permission ends
  // as a plain timeout at the client, and the branches for timeouts would then blame a silent or
  // missing server.
  const bool refused = sayServerErrors();
  if (refused) return;
  if (text == "stan: connect request timeout" || text == "nats: timeout") {
    // The causes of a timeout go from the surest to the vaguest. Servers that accept and stay
    // silent come first, then a JetStream server met while the transport is Streaming, then a
    // missing streaming server; what remains is JetStream that was too slow.
    if (!f.anyAnswered() && f.anySilent()) {
      say("no server answered: the NATS server accepts connections and never answers");
      advise(
          "restart it, or let it run again if it was stopped (SIGSTOP, a debugger, a full "
          "machine); or correct -s or NATS_URL if the port is another program's");
    } else if (auto js = f.jetStreamServer();
               !js.empty() && f.choice.transport == Transport::Streaming) {
      say("the server at " + js +
          " runs JetStream, and no NATS Streaming server answers for cluster id " +
          Quote(f.options.clusterID) + " through it");
      // The whole chain has to change together: a job on one transport does not see the events
      // that another publishes on the other.
      advise("set KELVO_TRANSPORT=jetstream, for this job and every job chained to it");
    } else if (f.choice.transport == Transport::Streaming) {
      say("no NATS Streaming server answers for cluster id " + Quote(f.options.clusterID) +
          " through these servers: none serves it, or it is stopped");
      advise(
          "give the cluster id that the streaming server serves with -c or NATS_CLUSTER_ID, "
          "or start one for this one (kelvo-dev-server --cluster ID), or restart it");
    } else {
      advise(
          "the server took no request within 5 s: a cluster electing its leader answers nothing "
          "for a few seconds, an overloaded server neither; try again");
    }
  } else if (text == "nats: no servers available for connection") {
    advise(
        "start nats-server at one of these URLs, or correct -s or NATS_URL (what each answered is "
        "above)");
  } else if (text == "nats: authorization violation") {
    // The offers were already said near the top; they are repeated here so that the refusal and
    // what it refused stand side by side.
    std::string offers;
    for (const Offer& o : f.offers) offers += (offers.empty() ? "" : "; ") + o.text;
    say("the server refused the credentials offered: " + (offers.empty() ? "none" : offers));
    adviseOnCredentials(f);
  } else if (text == "nats: JetStream not enabled on the server") {
    advise(
        "run nats-server with JetStream: -js -sd DIR, or jetstream { store_dir: DIR } in its "
        "configuration, on every server of a cluster; or, for a NATS Streaming server, leave "
        "KELVO_TRANSPORT unset");
  } else if (text.find("JetStream not enabled for account") != std::string::npos) {
    // Found anywhere in the text and tested before the prefix "could not make stream ", so a
    // stream that failed for this reason gets the advice on the account, not the one on streams.
    advise(
        "enable JetStream for the user's account (jetstream: enabled in the account's "
        "configuration, or JetStream limits in its JWT)");
  } else if (text.starts_with("could not make stream ")) {
    adviseOnStream(text, f);
  } else if (text.starts_with("nats: secure") || text.starts_with("nats: SSL")) {
    // Prefixes are enough here, since the TLS failures of the client library differ only in what
    // follows, and the remedy is the same.
    advise(
        "give every server's URL with the same scheme as the server asks (tls:// for TLS), and "
        "trust its certificate authority (NATS_CA, or SSL_CERT_FILE)");
  } else if (text.starts_with("NATS_")) {
    advise("correct the setting named, or unset it");
  } else {
    advise("see the troubleshooting table of kelvo's README");
  }
}

// The last line of each way out of Check, together with its exit status, so that scripts and
// readers get the same answer. The failure is quoted in kelvo's own words, which is the text to
// look for in a job's log.
int verdict(const std::optional<Failure>& failure) {
  if (!failure) {
    say("result: a run with these settings gets through to its launch");
    return 0;
  }
  say("result: a run with these settings fails before its launch with " + Quote(failure->String()));
  return kExitFailure;
}

// JetStream for the user's account, with kelvo's texts for its absence.
class JetStreamProbe {
 public:
  // Opens a connection of its own beside the one Connect gives, and hands it over with the
  // JetStream context in one object. On any failure the handles close what was already opened.
  static std::expected<JetStreamProbe, Failure> Open(const std::vector<std::string>& urls) {
    auto opts = NatsOptionsFor(urls);
    if (!opts) return std::unexpected(opts.error());
    natsConnection* raw = nullptr;
    natsStatus s =
        ConnectRetryingAuthRefusal([&] { return natsConnection_Connect(&raw, opts->get()); });
    if (s != NATS_OK) return std::unexpected(NatsFailure(s));
    NatsConnection nc(raw);
    jsOptions contextOptions;
    jsOptions_Init(&contextOptions);
    // Set after the init, which would reset it. With kelvo's own wait, a slow server fails here in
    // the same time as it would in a run.
    contextOptions.Wait = kApiWaitMs;
    jsCtx* js = nullptr;
    if (s = natsConnection_JetStream(&js, nc.get(), &contextOptions); s != NATS_OK)
      return std::unexpected(NatsFailure(s));
    return JetStreamProbe(std::move(nc), JsCtx(js));
  }

  // The number of streams of the account.
  std::expected<int, Failure> Account() {
    jsAccountInfo* raw = nullptr;
    jsErrCode code = jsErrCode(0);
    natsStatus s = js_GetAccountInfo(&raw, js_.get(), nullptr, &code);
    // The handle takes the result before the status is looked at, so each return below frees it.
    JsAccountInfo info(raw);
    // A server without JetStream has nobody listening on the API subject, which comes back as "no
    // responders". It is turned into the text that diagnose matches word for word.
    if (s == NATS_NO_RESPONDERS)
      return std::unexpected(Failure::Plain("nats: JetStream not enabled on the server"));
    if (s != NATS_OK) return std::unexpected(NatsFailure(s));
    return int(info->Streams);
  }

  // The stream that captures the subject; empty for none.
  std::string Capturing(const std::string& subject) {
    jsOptions o;
    jsOptions_Init(&o);
    // Only the pointer is stored, so subject must live until the request below has returned; as a
    // parameter of this method it does.
    o.Stream.Info.SubjectsFilter = subject.c_str();
    jsStreamNamesList* raw = nullptr;
    jsErrCode code = jsErrCode(0);
    natsStatus s = js_StreamNames(&raw, js_.get(), &o, &code);
    JsStreamNamesList names(raw);
    if (s != NATS_OK || !names || names->Count == 0) return "";
    // One name is enough: JetStream does not let two streams of an account capture the same
    // subject. The name is copied into the result before names frees the list.
    return names->List[0];
  }

 private:
  JetStreamProbe(NatsConnection nc, JsCtx js) : nc_(std::move(nc)), js_(std::move(js)) {}
  // The order matters: members are destroyed last to first, so the JetStream context goes before
  // the connection it was made from.
  NatsConnection nc_;
  JsCtx js_;
};

std::string sourceOf(const std::string& from) {
  return from == "default" ? "kelvo's default" : from;
}

}  // namespace

// Goes from settings to servers to subjects, the order in which a run could fail, and returns at
// the first failure that makes the later steps pointless. Each way out goes through verdict, so
// the last line and the exit status agree.
int Check(const Options& options, const Environment& env) {
  // Set before anything connects, so that refusals met by the trial connections, kelvo's own and
  // the probe's are all kept.
  ObserveServerErrors(keepServerError);
  auto choice = TransportFrom(env);
  if (!choice) {
    say("transport: " + choice.error().String());
    // Both settings fail through the same call, so the name in the text tells which advice fits.
    if (choice.error().String().find("KELVO_STREAM_REPLICAS") != std::string::npos) {
      advise("set KELVO_STREAM_REPLICAS to a number from 1 to 5, or unset it for 1");
    } else {
      advise(
          "set KELVO_TRANSPORT to stan (NATS Streaming) or jetstream, as every job of the chain "
          "has it");
    }
    return verdict(choice.error());
  }
  Findings f{.options = options,
             .choice = *choice,
             .urls = text::ServerURLs(options.serverURL),
             .offers = {},
             .reaches = {}};
  const bool jetstream = choice->transport == Transport::JetStream;
  say(jetstream
          ? "transport: JetStream (KELVO_TRANSPORT=jetstream), " +
                std::to_string(choice->streamReplicas) + " replica(s) for a stream kelvo makes"
          : "transport: NATS Streaming (KELVO_TRANSPORT " +
                std::string(setting(env, "KELVO_TRANSPORT") ? "stan" : "unset") + "), cluster id " +
                Quote(options.clusterID) + " (" + sourceOf(options.clusterFrom) + ")");
  if (f.urls.empty()) {
    say("servers: none given (" + sourceOf(options.serverFrom) +
        "); the NATS client tries nats://localhost:4222");
    // The default is added to the list so that the loop below reaches the same address the client
    // would try. options.serverURL stays as given, and Connect gets it unchanged.
    f.urls.emplace_back("nats://localhost:4222");
  } else {
    say("servers: " + text::ShownURLs(options.serverURL) + " (" + sourceOf(options.serverFrom) +
        ")");
  }
  f.offers = offered(f.urls, env);
  say(credentialsLine(f.offers, env));
  say(tlsLine(f.urls, env));

  // The files are read and checked as kelvo reads them, before anything connects.
  if (auto opts = NatsOptionsFor(f.urls); !opts) {
    // No server has been reached yet, so this diagnosis rests on the failure's text alone.
    diagnose(opts.error(), f);
    return verdict(opts.error());
  }

  // Holds the first bad subject, the one the verdict names. The check goes on to the servers all
  // the same, so that one call shows the problems of both.
  std::optional<Failure> failure;
  for (const std::string& subject : options.subjects) {
    if (auto problem = SubjectProblem(subject)) {
      say(Quote(subject) + ": " + *problem);
      advise("kelvo publishes and waits on literal subjects only: tokens between dots, no * or >");
      if (!failure) failure = Failure::Plain("invalid subject " + Quote(subject) + ": " + *problem);
    }
  }

  for (const std::string& url : f.urls) {
    const std::string shown = text::WithoutUserInfo(url);
    f.reaches.push_back(ReachServer(url, kReachWait));
    const Reach& reach = f.reaches.back();
    // The client library is not tried on a server that did not answer as one: the reason is
    // already known and more exact than the library's.
    if (reach.kind != Reach::Kind::Answered) {
      say(shown + ": " + reachText(reach));
      continue;
    }
    std::string why;
    const natsStatus s = connectTo(f.urls, url, why);
    sayConnect(shown, reach, s, why);
  }
  // With a bad subject the check ends here, before a watch could make a stream for any of the good
  // ones.
  if (failure) return verdict(failure);

  // Now the whole list at once, as a run does it. This result decides, not the trials above: one
  // dead server of three does not fail the check if another takes the connection.
  auto conn = Connect(options, *choice, "");
  if (!conn) {
    diagnose(conn.error(), f);
    return verdict(conn.error());
  }
  say("kelvo's connection: open, to " + Where(options, *choice));
  std::optional<JetStreamProbe> probe;
  if (jetstream) {
    auto opened = JetStreamProbe::Open(f.urls);
    // A failure to open is passed on as if Account had given it, so one branch below handles both.
    // It also means that opened holds a probe whenever streams holds a number, which the move
    // further down needs.
    std::expected<int, Failure> streams =
        opened ? opened->Account() : std::expected<int, Failure>(std::unexpected(opened.error()));
    if (!streams) {
      diagnose(streams.error(), f);
      IgnoreError((*conn)->Close());
      return verdict(streams.error());
    }
    say("JetStream: enabled for the account, " + std::to_string(*streams) + " stream(s)");
    probe.emplace(std::move(*opened));
  }
  for (const std::string& subject : options.subjects) {
    // Asked before the watch, since the watch itself makes a stream where none captures the
    // subject. Asked after it, the answer would name kelvo's new stream and the last branch below
    // could not be told from the first.
    const std::string before = probe ? probe->Capturing(subject) : "";
    // The watch is the test itself: it takes the same path as a waiting run. From::New and the
    // empty handler keep it from working through stored events, and it is closed right after.
    auto watch = (*conn)->Watch(
        subject, [](const Message&) {}, From::New);
    if (!watch) {
      say(subject + ": refused");
      diagnose(watch.error(), f);
      failure = watch.error();
      // Later subjects are left unsaid after the first refusal, as the verdict already stands.
      break;
    }
    IgnoreError((*watch)->Close());
    if (!jetstream) {
      say(subject + ": the streaming server takes a subscription on it");
    } else if (before == StreamNameFor(subject)) {
      say(subject + ": kelvo's own stream " + before + " captures it");
    } else if (!before.empty()) {
      say(subject + ": stream " + before + " captures it; kelvo uses it as it is");
    } else {
      // The check has a lasting effect here: the stream stays on the server, as nothing in this
      // function removes it.
      say(subject + ": no stream captured it; kelvo made its own, " + StreamNameFor(subject) +
          ", as a run does");
    }
  }
  IgnoreError((*conn)->Close());
  if (!failure && options.subjects.empty()) {
    // Without subjects the result covers the settings, the connection and, with JetStream, the
    // account, but no stream or permission on a channel.
    say("subjects: none given; give the job's -S and -w subjects to check them too");
  }
  return verdict(failure);
}

}  // namespace kelvo::events
