/* stream_csv: acquire a few seconds into a CSV file and print statistics of the values.
 *
 *   stream_csv OUT.csv [SECONDS [PORT]]
 *
 * PORT is a port name or USB serial, or "sim" for the built-in simulator; without it the first
 * instrument found is opened, or the simulator when none is attached. SECONDS defaults to 2.
 * Uses nothing but the public header, like any application. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "halvik_daq.h"

#define CHUNK 4096

/* Prints what failed with the library's status and text; returns the exit status 1. */
static int fail(const char* what, HalvikDaqStatus status) {
  fprintf(stderr, "stream_csv: %s failed (status %d): %s\n", what, (int)status, halvik_daq_last_error());
  return 1;
}

static HalvikDaqStatus open_session(const char* port, HalvikDaqHandle* handle) {
  uint32_t attached = 0;
  HalvikDaqStatus st;
  if (port != NULL && strcmp(port, "sim") != 0) return halvik_daq_open(port, handle);
  if (port == NULL) {
    st = halvik_daq_discover(NULL, 0, &attached);
    if (st != HALVIK_DAQ_OK) return st;
    if (attached > 0) return halvik_daq_open(NULL, handle);
  }
  return halvik_daq_open_simulator(handle);
}

int main(int argc, char** argv) {
  static HalvikDaqSample chunk[CHUNK];
  HalvikDaqHandle h = NULL;
  HalvikDaqDeviceInfo info;
  HalvikDaqStats stats;
  HalvikDaqStatus st;
  FILE* out;
  double seconds = 2.0, sum = 0.0, sum_squares = 0.0, min = INFINITY, max = -INFINITY;
  uint64_t wanted, written = 0, valid = 0;
  int rc = 0;

  if (argc < 2 || argc > 4 || (argc >= 3 && !((seconds = atof(argv[2])) > 0.0))) {
    fprintf(stderr, "usage: stream_csv OUT.csv [SECONDS [PORT|sim]]\n");
    return 2;
  }
  if ((st = open_session(argc == 4 ? argv[3] : NULL, &h)) != HALVIK_DAQ_OK) return fail("opening", st);
  if ((st = halvik_daq_get_info(h, &info)) != HALVIK_DAQ_OK) {
    rc = fail("reading the device information", st);
    halvik_daq_close(h);
    return rc;
  }
  out = fopen(argv[1], "w");
  if (out == NULL) {
    perror(argv[1]);
    halvik_daq_close(h);
    return 1;
  }
  fprintf(out, "time_s,value,raw,flags\n");

  /* The duration in samples: what the instrument acquires in that time. */
  wanted = (uint64_t)(seconds * info.sample_rate_hz + 0.5);
  if ((st = halvik_daq_start(h)) != HALVIK_DAQ_OK) rc = fail("starting", st);
  while (rc == 0 && written < wanted) {
    uint32_t n = 0, i;
    uint32_t ask = wanted - written < CHUNK ? (uint32_t)(wanted - written) : CHUNK;
    if ((st = halvik_daq_read(h, chunk, ask, &n, 1000)) != HALVIK_DAQ_OK) {
      rc = fail("reading", st);
      break;
    }
    for (i = 0; i < n; ++i) {
      const HalvikDaqSample* s = &chunk[i];
      fprintf(out, "%.9f,%.9g,%d,%u\n", s->time_s, s->value, (int)s->raw, (unsigned)s->flags);
      /* Statistics of the valid values only: alarms and non-finite values are flagged. */
      if ((s->flags & (HALVIK_DAQ_FLAG_ALARM | HALVIK_DAQ_FLAG_NOT_FINITE)) == 0) {
        ++valid;
        sum += s->value;
        sum_squares += s->value * s->value;
        if (s->value < min) min = s->value;
        if (s->value > max) max = s->value;
      }
    }
    written += n;
  }
  halvik_daq_stop(h);
  if (fclose(out) != 0) {
    perror(argv[1]);
    rc = 1;
  }
  if ((st = halvik_daq_get_stats(h, &stats)) != HALVIK_DAQ_OK && rc == 0) rc = fail("reading the counters", st);
  halvik_daq_close(h);

  printf("samples: %llu (%.9g Hz, %s)\n", (unsigned long long)written, info.sample_rate_hz, info.unit);
  if (valid > 0) {
    const double mean = sum / (double)valid;
    const double variance = sum_squares / (double)valid - mean * mean;
    printf("mean: %.9g\nmin: %.9g\nmax: %.9g\nstd: %.9g\n", mean, min, max, sqrt(variance > 0.0 ? variance : 0.0));
  }
  if (rc == 0) {
    printf("received: %llu dropped: %llu invalid: %llu\n", (unsigned long long)stats.samples_received,
           (unsigned long long)stats.samples_dropped, (unsigned long long)stats.samples_invalid);
  }
  return rc;
}
