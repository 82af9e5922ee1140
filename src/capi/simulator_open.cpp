// Opening a session on the simulated instrument, and closing any session.
#include <memory>
#include <utility>

#include "capi/entry.h"
#include "capi/session.h"
#include "halvik_daq.h"
#include "sim/simulator.h"

extern "C" {

HALVIK_DAQ_API HalvikDaqStatus HALVIK_DAQ_CALL halvik_daq_open_simulator(HalvikDaqHandle* out_handle) {
  return halvik::capi::libraryEntry(
      {{out_handle, "out_handle"}},
      [&]() -> HalvikDaqStatus {
        *out_handle = nullptr;
        halvik::capi::SessionSetup setup;
        setup.source = std::make_unique<halvik::Simulator>(halvik::SimulationScenario::bridgeOnly);
        setup.simulated = true;
        setup.resource = halvik::capi::kSimulatorResource;
        *out_handle = halvik::capi::makeSession(std::move(setup)).release();
        return HALVIK_DAQ_OK;
      },
      "Unknown error opening VX3600 simulator");
}

HALVIK_DAQ_API void HALVIK_DAQ_CALL halvik_daq_close(HalvikDaqHandle handle) {
  // The destructor stops the reader and the source before anything is freed.
  delete handle;
}

}  // extern "C"
