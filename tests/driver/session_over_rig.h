// A C-interface session over a Rig's Source, as halvik_daq_open would build it, for the driver
// tests that go through the flat functions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>

#include "capi/session.h"
#include "driver_rig.h"
#include "halvik_daq.h"

namespace driver_test {

struct SessionOverRig {
  Rig rig;
  HalvikDaqHandle handle = nullptr;

  // `prepare` sets the emulator up (a fault, for one) before the connection.
  explicit SessionOverRig(EmulatorConfig config = firmwareConfig(1, 0, 3),
                          const std::function<void(Emulator&)>& prepare = {})
      : rig(std::move(config)) {
    if (prepare) prepare(*rig.emulator);
    rig.connect();
    halvik::capi::SessionSetup setup;
    setup.device = rig.source.get();
    setup.source = std::move(rig.source);
    setup.resource = "/dev/ttyACM0";
    handle = halvik::capi::makeSession(std::move(setup)).release();
  }
  ~SessionOverRig() { halvik_daq_close(handle); }
  SessionOverRig(const SessionOverRig&) = delete;
  SessionOverRig& operator=(const SessionOverRig&) = delete;

  HalvikDaqDeviceInfo info() {
    HalvikDaqDeviceInfo out{};
    EXPECT_EQ(halvik_daq_get_info(handle, &out), HALVIK_DAQ_OK) << halvik_daq_last_error();
    return out;
  }

  // Starts, reads one sample (waiting up to 30 s for it), stops, and returns its value.
  double firstValue() {
    EXPECT_EQ(halvik_daq_start(handle), HALVIK_DAQ_OK) << halvik_daq_last_error();
    HalvikDaqSample sample{};
    std::uint32_t n = 0;
    EXPECT_EQ(halvik_daq_read(handle, &sample, 1, &n, 30000), HALVIK_DAQ_OK) << halvik_daq_last_error();
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(halvik_daq_stop(handle), HALVIK_DAQ_OK);
    return sample.value;
  }
};

}  // namespace driver_test
