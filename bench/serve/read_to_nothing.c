/* The floor of the serve benchmark: one instrument streamed to nothing. Reads every sample
 * through the C interface in the pattern halvik-daq serve's instrument thread uses (up to 16384
 * samples, 100 ms time-out, a 25 ms pause after a short read) and throws them away.
 *   halvik_serve_floor PORT RATE_HZ      runs until SIGTERM or SIGINT; prints the samples read */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "halvik_daq.h"

#define READ_MAX 16384u

static volatile sig_atomic_t stopRequested = 0;
static void onSignal(int signal) {
  (void)signal;
  stopRequested = 1;
}

static double times[READ_MAX], values[READ_MAX];
static int32_t raw[READ_MAX];
static uint32_t flags[READ_MAX];

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PORT RATE_HZ\n", argv[0]);
    return 2;
  }
  struct sigaction sa = {0};
  sa.sa_handler = onSignal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);
  HalvikDaqHandle h = NULL;
  if (halvik_daq_open(argv[1], &h) != HALVIK_DAQ_OK || halvik_daq_set_sample_rate(h, atof(argv[2])) != HALVIK_DAQ_OK ||
      halvik_daq_start(h) != HALVIK_DAQ_OK) {
    fprintf(stderr, "halvik_serve_floor: %s\n", halvik_daq_last_error());
    halvik_daq_close(h);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  uint64_t total = 0;
  while (!stopRequested) {
    uint32_t n = 0;
    if (halvik_daq_read_arrays(h, times, values, raw, flags, READ_MAX, &n, 100) != HALVIK_DAQ_OK) {
      fprintf(stderr, "halvik_serve_floor: %s\n", halvik_daq_last_error());
      break;
    }
    total += n;
    if (n < READ_MAX) {
      const struct timespec pause = {0, 25 * 1000 * 1000};
      nanosleep(&pause, NULL);
    }
  }
  HalvikDaqStats stats = {0};
  halvik_daq_get_stats(h, &stats);
  halvik_daq_close(h);
  printf("read %llu dropped %llu\n", (unsigned long long)total, (unsigned long long)stats.samples_dropped);
  return 0;
}
