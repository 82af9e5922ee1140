# The public header stands alone and compiles cleanly as strict C99 and as C++11 and C++20.
# Run with -DSOURCE_DIR=... -DBINARY_DIR=... -DC_COMPILER=... -DCXX_COMPILER=...
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE_DIR BINARY_DIR C_COMPILER CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(work "${BINARY_DIR}/script_tests/header_compiles")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

# The header comes first so that it cannot lean on an earlier include. Every record and
# function is used, so each declaration is parsed and type-checked by both languages.
set(program [=[
#include "halvik_daq.h"

static HalvikDaqStatus use_everything(HalvikDaqHandle h) {
  HalvikDaqDeviceEntry entries[2];
  HalvikDaqDeviceInfo info;
  HalvikDaqSensorConfig sensor;
  HalvikDaqSample sample;
  HalvikDaqStats stats;
  HalvikDaqTedsInfo teds;
  HalvikDaqScalingMode mode = HALVIK_DAQ_SCALING_AUTO;
  double rates[HALVIK_DAQ_SUPPORTED_RATE_COUNT];
  double times[4], values[4], offset = 0.0, rate = 0.0;
  int32_t raw[4], enabled = 0;
  uint32_t flags[4], count = 0;
  char text[64];
  HalvikDaqStatus st = HALVIK_DAQ_OK;
  HalvikDaqHandle opened = 0;

  (void)halvik_daq_sdk_version();
  (void)halvik_daq_abi_version();
  (void)halvik_daq_last_error();
  (void)halvik_daq_unit_symbol((uint8_t)4);
  st = halvik_daq_supported_rates(rates, HALVIK_DAQ_SUPPORTED_RATE_COUNT, &count);
  st = halvik_daq_discover(entries, 2u, &count);
  st = halvik_daq_discover_ports(text, (uint32_t)sizeof text, &count);
  st = halvik_daq_open("COM3", &opened);
  st = halvik_daq_open_simulator(&opened);
  st = halvik_daq_get_info(h, &info);
  st = halvik_daq_get_sample_rate(h, &rate);
  st = halvik_daq_set_sample_rate(h, 4800.0);
  st = halvik_daq_get_supported_rates(h, rates, HALVIK_DAQ_SUPPORTED_RATE_COUNT, &count);
  st = halvik_daq_get_excitation_preheat(h, &enabled);
  st = halvik_daq_set_excitation_preheat(h, 1);
  st = halvik_daq_get_sensor(h, &sensor);
  st = halvik_daq_set_sensor(h, &sensor);
  st = halvik_daq_get_scaling_mode(h, &mode);
  st = halvik_daq_set_scaling_mode(h, HALVIK_DAQ_SCALING_RAW);
  st = halvik_daq_read_teds(h, &teds);
  st = halvik_daq_apply_teds(h);
  st = halvik_daq_start(h);
  st = halvik_daq_stop(h);
  st = halvik_daq_get_stats(h, &stats);
  st = halvik_daq_read(h, &sample, 1u, &count, 100u);
  st = halvik_daq_read_arrays(h, times, values, raw, flags, 4u, &count, 0u);
  st = halvik_daq_read_latest(h, &sample, 0u);
  st = halvik_daq_tare(h, 0.5, &offset);
  st = halvik_daq_set_tare_offset(h, 1.0);
  st = halvik_daq_clear_tare(h);
  halvik_daq_close(opened);
  if (sample.flags & (HALVIK_DAQ_FLAG_ALARM | HALVIK_DAQ_FLAG_NOT_FINITE)) st = HALVIK_DAQ_ERROR_UNKNOWN;
  return st;
}

int main(void) {
  return use_everything(0) == HALVIK_DAQ_OK ? 0 : 1;
}
]=])

file(WRITE "${work}/use_header.c" "${program}")
file(WRITE "${work}/use_header.cpp" "${program}")

set(failures "")
function(try_compile_header label compiler source)
  execute_process(
    COMMAND ${compiler} ${ARGN} -I "${SOURCE_DIR}/include" -c "${source}" -o "${work}/${label}.o"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    set(failures "${failures}${label} failed:\n${out}${err}\n" PARENT_SCOPE)
  endif()
endfunction()

try_compile_header(c99 "${C_COMPILER}" "${work}/use_header.c" -std=c99 -Wall -Wextra -Werror -pedantic)
try_compile_header(c11 "${C_COMPILER}" "${work}/use_header.c" -std=c11 -Wall -Wextra -Werror -pedantic)
try_compile_header(cxx11 "${CXX_COMPILER}" "${work}/use_header.cpp" -std=c++11 -Wall -Wextra -Werror -pedantic)
try_compile_header(cxx20 "${CXX_COMPILER}" "${work}/use_header.cpp" -std=c++20 -Wall -Wextra -Werror -pedantic)

# The layout checks must be live: a build that changes enum sizes has to be refused.
execute_process(
  COMMAND ${C_COMPILER} -std=c99 -fshort-enums -I "${SOURCE_DIR}/include" -c "${work}/use_header.c"
          -o "${work}/short_enums.o"
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(rc EQUAL 0)
  string(APPEND failures "the header compiled with -fshort-enums; its size checks are not in effect\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "halvik_daq.h compiles as C99, C11, C++11 and C++20")
