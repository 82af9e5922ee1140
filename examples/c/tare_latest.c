/* tare_latest: zero the reading, then show the newest value a few times.
 *
 *   tare_latest [PORT]
 *
 * PORT is a port name or USB serial, or "sim" for the built-in simulator; without it the first
 * instrument found is opened, or the simulator when none is attached. Uses nothing but the
 * public header, like any application. */
#include <stdio.h>
#include <string.h>

#include "halvik_daq.h"

#define READINGS 5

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

static int fail(const char* what, HalvikDaqStatus status, HalvikDaqHandle h) {
  fprintf(stderr, "tare_latest: %s failed (status %d): %s\n", what, (int)status, halvik_daq_last_error());
  halvik_daq_close(h); /* stops acquisition; NULL is fine */
  return 1;
}

int main(int argc, char** argv) {
  HalvikDaqHandle h = NULL;
  HalvikDaqDeviceInfo info;
  HalvikDaqStatus st;
  double offset = 0.0;
  int i;

  if (argc > 2) {
    fprintf(stderr, "usage: tare_latest [PORT|sim]\n");
    return 2;
  }
  st = open_session(argc > 1 ? argv[1] : NULL, &h);
  if (st != HALVIK_DAQ_OK) return fail("opening", st, NULL);
  if ((st = halvik_daq_get_info(h, &info)) != HALVIK_DAQ_OK) return fail("reading the device information", st, h);
  if ((st = halvik_daq_start(h)) != HALVIK_DAQ_OK) return fail("starting", st, h);

  /* The mean of half a second of valid values becomes the zero. */
  if ((st = halvik_daq_tare(h, 0.5, &offset)) != HALVIK_DAQ_OK) return fail("taring", st, h);
  printf("tare offset: %.9g %s\n", offset, info.unit);

  for (i = 0; i < READINGS; ++i) {
    HalvikDaqSample latest;
    uint32_t skipped = 0, n = 0;
    /* Let a tenth of a second pass: read and drop that many samples (no arrays: discarded). */
    const uint32_t tenth = (uint32_t)(info.sample_rate_hz / 10.0) + 1;
    while (skipped < tenth) {
      if ((st = halvik_daq_read_arrays(h, NULL, NULL, NULL, NULL, tenth - skipped, &n, 1000)) != HALVIK_DAQ_OK) {
        return fail("reading", st, h);
      }
      skipped += n;
    }
    if ((st = halvik_daq_read_latest(h, &latest, 1000)) != HALVIK_DAQ_OK) return fail("reading the latest value", st, h);
    printf("t = %.4f s: %.9g %s%s\n", latest.time_s, latest.value, info.unit,
           (latest.flags & HALVIK_DAQ_FLAG_ALARM) != 0 ? " (alarm)" : "");
  }
  halvik_daq_close(h);
  return 0;
}
