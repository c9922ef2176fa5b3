/* The least libnats work a kelvo run needs, as a yardstick for the whole-run benchmark:
 * connect, an acknowledged publication, spawn and reap /bin/true, another acknowledged
 * publication, close. No identity, no gate, no retry, no log; plain C, so that it loads nothing
 * but libnats and what libnats needs.
 *   kelvo_floor stan URL CLUSTER SUBJECT
 *   kelvo_floor jetstream URL SUBJECT   (a stream must capture SUBJECT already)
 *   kelvo_floor load                    (exits at once: the cost of its exec and loading) */
#define NATS_HAS_STREAMING
#include <nats/nats.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static const char kStarted[] = "{\"Command\":[\"/bin/true\"],\"PID\":1}";
static const char kEnded[] =
    "{\"PID\":1,\"Success\":true,\"ExitCode\":0,\"Comment\":\"exit status 0\"}";

static int spawnTrue(void) {
  pid_t pid = 0;
  char* argv[] = {"/bin/true", NULL};
  if (posix_spawn(&pid, "/bin/true", NULL, NULL, argv, environ) != 0) return 0;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static int streaming(const char* url, const char* cluster, const char* subject) {
  stanConnOptions* opts = NULL;
  stanConnOptions_Create(&opts);
  stanConnOptions_SetURL(opts, url);
  stanConnection* sc = NULL;
  char id[64];
  snprintf(id, sizeof id, "floor-%d", (int)getpid());
  int ok = stanConnection_Connect(&sc, cluster, id, opts) == NATS_OK &&
           stanConnection_Publish(sc, subject, kStarted, (int)strlen(kStarted)) == NATS_OK &&
           spawnTrue() &&
           stanConnection_Publish(sc, subject, kEnded, (int)strlen(kEnded)) == NATS_OK &&
           stanConnection_Close(sc) == NATS_OK;
  stanConnection_Destroy(sc);
  stanConnOptions_Destroy(opts);
  return ok ? 0 : 1;
}

static int publish(jsCtx* js, const char* subject, const char* data) {
  return js_Publish(NULL, js, subject, data, (int)strlen(data), NULL, NULL) == NATS_OK;
}

static int jetstream(const char* url, const char* subject) {
  natsConnection* nc = NULL;
  jsCtx* js = NULL;
  int ok = natsConnection_ConnectTo(&nc, url) == NATS_OK &&
           natsConnection_JetStream(&js, nc, NULL) == NATS_OK && publish(js, subject, kStarted) &&
           spawnTrue() && publish(js, subject, kEnded);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return ok ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "stan") == 0) return streaming(argv[2], argv[3], argv[4]);
  if (argc == 4 && strcmp(argv[1], "jetstream") == 0) return jetstream(argv[2], argv[3]);
  if (argc == 2 && strcmp(argv[1], "load") == 0) return 0;
  fprintf(stderr, "usage: kelvo_floor stan URL CLUSTER SUBJECT | jetstream URL SUBJECT | load\n");
  return 2;
}
