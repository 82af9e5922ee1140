/* Prints the size and field offsets of the records of halvik_daq.h as the C compiler lays
 * them out, one "RECORD FIELD VALUE" line each, for the test that compares the binding's
 * layout with the header's. */
#include <stddef.h>
#include <stdio.h>

#include "halvik_daq.h"

/* SIZE prints one "TYPE sizeof N" line: the stringized type name fills the RECORD column, and
   sizeof is cast to unsigned so that %u matches whatever width size_t has. */
#define SIZE(type) printf("%s sizeof %u\n", #type, (unsigned)sizeof(type))
/* FIELD prints "TYPE FIELD OFFSET" with offsetof, so the value is the byte position the compiler
   chose, padding included, which the binding's layout must reproduce exactly. */
#define FIELD(type, field) printf("%s %s %u\n", #type, #field, (unsigned)offsetof(type, field))

/* Each record gets its sizeof line first and then one line per listed field, so a reader can check
   both the total size, which includes tail padding, and every field's position. */
int main(void) {
  SIZE(HalvikDaqSample);
  FIELD(HalvikDaqSample, time_s);
  FIELD(HalvikDaqSample, value);
  FIELD(HalvikDaqSample, raw);
  FIELD(HalvikDaqSample, flags);
  SIZE(HalvikDaqDeviceEntry);
  FIELD(HalvikDaqDeviceEntry, port);
  FIELD(HalvikDaqDeviceEntry, usb_serial);
  /* The offsets after the text fields and flag fields of this record show where the compiler
     inserted padding before wider members such as gain and sample_rate_hz. */
  SIZE(HalvikDaqDeviceInfo);
  FIELD(HalvikDaqDeviceInfo, resource);
  FIELD(HalvikDaqDeviceInfo, model);
  FIELD(HalvikDaqDeviceInfo, vendor);
  FIELD(HalvikDaqDeviceInfo, serial);
  FIELD(HalvikDaqDeviceInfo, unit);
  FIELD(HalvikDaqDeviceInfo, firmware_major);
  FIELD(HalvikDaqDeviceInfo, firmware_minor);
  FIELD(HalvikDaqDeviceInfo, firmware_patch);
  FIELD(HalvikDaqDeviceInfo, simulated);
  FIELD(HalvikDaqDeviceInfo, streaming);
  FIELD(HalvikDaqDeviceInfo, teds_present);
  FIELD(HalvikDaqDeviceInfo, portable_calibration_stored);
  FIELD(HalvikDaqDeviceInfo, excitation_preheat_supported);
  FIELD(HalvikDaqDeviceInfo, excitation_preheat_enabled);
  FIELD(HalvikDaqDeviceInfo, active_scaling);
  FIELD(HalvikDaqDeviceInfo, gain);
  FIELD(HalvikDaqDeviceInfo, sample_rate_hz);
  FIELD(HalvikDaqDeviceInfo, tare_offset);
  SIZE(HalvikDaqSensorConfig);
  FIELD(HalvikDaqSensorConfig, configured);
  FIELD(HalvikDaqSensorConfig, unit_code);
  FIELD(HalvikDaqSensorConfig, sensor_type);
  FIELD(HalvikDaqSensorConfig, serial_number);
  FIELD(HalvikDaqSensorConfig, sensitivity);
  FIELD(HalvikDaqSensorConfig, range);
  SIZE(HalvikDaqStats);
  FIELD(HalvikDaqStats, samples_received);
  FIELD(HalvikDaqStats, samples_dropped);
  FIELD(HalvikDaqStats, samples_invalid);
  FIELD(HalvikDaqStats, buffered);
  FIELD(HalvikDaqStats, buffer_capacity);
  /* The TEDS record mixes numbers and text fields, so its offsets catch any difference in packing
     between the two layouts. */
  SIZE(HalvikDaqTedsInfo);
  FIELD(HalvikDaqTedsInfo, valid);
  FIELD(HalvikDaqTedsInfo, result);
  FIELD(HalvikDaqTedsInfo, template_id);
  FIELD(HalvikDaqTedsInfo, unit_code);
  FIELD(HalvikDaqTedsInfo, bridge_type);
  FIELD(HalvikDaqTedsInfo, manufacturer_id);
  FIELD(HalvikDaqTedsInfo, model_number);
  FIELD(HalvikDaqTedsInfo, serial_number);
  FIELD(HalvikDaqTedsInfo, range);
  FIELD(HalvikDaqTedsInfo, sensitivity);
  FIELD(HalvikDaqTedsInfo, impedance);
  FIELD(HalvikDaqTedsInfo, excitation_nominal);
  FIELD(HalvikDaqTedsInfo, unit_symbol);
  FIELD(HalvikDaqTedsInfo, calibration_date);
  FIELD(HalvikDaqTedsInfo, manufacturer);
  FIELD(HalvikDaqTedsInfo, model);
  /* The exit status is 0 whatever the layout turns out to be, so any mismatch is found only by
     comparing the printed lines. */
  return 0;
}
