// The least libnats work a kelvo run needs, as a yardstick for the whole-run benchmark:
// connect, an acknowledged publication, spawn and reap /bin/true, another acknowledged
// publication, close. No identity, no gate, no retry, no log.
//   kelvo_floor stan URL CLUSTER SUBJECT
//   kelvo_floor jetstream URL SUBJECT   (a stream must capture SUBJECT already)
#define NATS_HAS_STREAMING
#include <nats/nats.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

namespace {

constexpr char kStarted[] = R"({"Command":["/bin/true"],"PID":1})";
constexpr char kEnded[] = R"({"PID":1,"Success":true,"ExitCode":0,"Comment":"exit status 0"})";

bool spawnTrue() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int streaming(const char* url, const char* cluster, const char* subject) {
  stanConnOptions* opts = nullptr;
  stanConnOptions_Create(&opts);
  stanConnOptions_SetURL(opts, url);
  stanConnection* sc = nullptr;
  const std::string id = "floor-" + std::to_string(getpid());
  bool ok = stanConnection_Connect(&sc, cluster, id.c_str(), opts) == NATS_OK &&
            stanConnection_Publish(sc, subject, kStarted, int(strlen(kStarted))) == NATS_OK &&
            spawnTrue() &&
            stanConnection_Publish(sc, subject, kEnded, int(strlen(kEnded))) == NATS_OK &&
            stanConnection_Close(sc) == NATS_OK;
  stanConnection_Destroy(sc);
  stanConnOptions_Destroy(opts);
  return ok ? 0 : 1;
}

int jetstream(const char* url, const char* subject) {
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  auto publish = [&](const char* data) {
    return js_Publish(nullptr, js, subject, data, int(strlen(data)), nullptr, nullptr) == NATS_OK;
  };
  bool ok = natsConnection_ConnectTo(&nc, url) == NATS_OK &&
            natsConnection_JetStream(&js, nc, nullptr) == NATS_OK && publish(kStarted) &&
            spawnTrue() && publish(kEnded);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "stan") return streaming(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::string(argv[1]) == "jetstream") return jetstream(argv[2], argv[3]);
  std::fprintf(stderr, "usage: kelvo_floor stan URL CLUSTER SUBJECT | jetstream URL SUBJECT\n");
  return 2;
}
