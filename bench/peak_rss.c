/* Runs a program and writes its peak resident size (kB) to a file. A process's peak counts the
 * memory of whoever spawned it until its exec, so the benchmarks spawn through this small static
 * program rather than directly: its fork child's image is a few hundred kB, far below any
 * program measured.
 *   kelvo_peak_rss OUTFILE PROGRAM [ARG...]   (exits as the program did) */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: kelvo_peak_rss OUTFILE PROGRAM [ARG...]\n");
    return 2;
  }
  pid_t pid = fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 126;
  FILE* out = fopen(argv[1], "w");
  if (out == NULL) return 126;
  fprintf(out, "%ld\n", usage.ru_maxrss);
  fclose(out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
