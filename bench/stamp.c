/* The job of the gate benchmarks: writes the monotonic clock, in nanoseconds, the moment it runs.
 * Linked statically so that the time from its exec to its first instruction is small. Its
 * arguments are ignored; they only make command lines (and so client ids) differ. */
#include <stdio.h>
#include <time.h>

int main(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  return 0;
}
