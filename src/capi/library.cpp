// The exported functions that need no session.
#include <cstdint>

#include "capi/entry.h"
#include "capi/rates.h"
#include "core/units.h"
#include "halvik_daq.h"

extern "C" {

HALVIK_DAQ_API const char* HALVIK_DAQ_CALL halvik_daq_sdk_version(void) { return HALVIK_DAQ_SDK_VERSION; }

HALVIK_DAQ_API std::uint32_t HALVIK_DAQ_CALL halvik_daq_abi_version(void) { return HALVIK_DAQ_ABI_VERSION; }

HALVIK_DAQ_API const char* HALVIK_DAQ_CALL halvik_daq_last_error(void) { return halvik::capi::lastErrorText(); }

HALVIK_DAQ_API const char* HALVIK_DAQ_CALL halvik_daq_unit_symbol(std::uint8_t unit_code) {
  // Every code a nameplate may carry (codes 0..58), so the symbol of any unit the session
  // reports can be looked up. The symbols are string literals, hence NUL-terminated.
  const halvik::SensorUnit* unit = halvik::nameplateUnit(unit_code);
  return unit != nullptr ? unit->symbol.data() : "";
}

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_supported_rates(double* out_rates, std::uint32_t capacity,
                                                                          std::uint32_t* out_count) {
  return halvik::capi::libraryEntry({{out_count, "out_count"}}, [&]() -> HalvikDaqStatus {
    return halvik::capi::copyCountedArray(halvik::capi::kSupportedRatesHz, out_rates, capacity, out_count,
                                          "Rate buffer holds fewer than 15 entries");
  });
}

}  // extern "C"
