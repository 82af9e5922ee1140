// The real driver against the emulator, in process and through a
// pseudo-terminal opened with the driver's own serial transport.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/electrical_reconstruction.h"
#include "host.h"
#include "vx3600/driver/source.h"
#include "vx3600/driver/transport.h"
#include "vx3600/emulator/emulated_transport.h"
#include "vx3600/emulator/pty_server.h"

namespace halvik::vx3600::emu {
namespace {

using std::chrono::milliseconds;

std::shared_ptr<Emulator> quietEmulator() {
  EmulatorConfig config = testing::Host::quietConfig();
  config.load = LoadSignal{500.0, 0.0, 0.0, {}, {}};
  return std::make_shared<Emulator>(config);
}

std::size_t countSamples(const std::vector<SampleBlockPtr>& blocks, const std::string& channelId) {
  std::size_t n = 0;
  for (const SampleBlockPtr& b : blocks) {
    if (b->channelId == channelId) n += b->size();
  }
  return n;
}

TEST(DriverOverEmulator, ConnectsConfiguresStreamsAndStops) {
  auto emulator = quietEmulator();
  Source source(std::make_unique<EmulatedTransport>(emulator), SerialEndpoint{"emu0", "VX3600-TEST"}, false);
  const auto channels = source.channels();
  ASSERT_EQ(channels.size(), 2u);  // firmware 1.0.x has the voltage companion
  const ChannelDescriptor& adc = channels[0];
  ASSERT_TRUE(adc.sensor.bridge.has_value());
  EXPECT_EQ(adc.sensor.bridge->unit, 4);
  EXPECT_DOUBLE_EQ(adc.sensor.bridge->sensitivity, 2.0);
  EXPECT_DOUBLE_EQ(adc.sensor.bridge->range, 1000.0);
  ASSERT_TRUE(channels[1].electrical.has_value());

  InputSettings settings = adc.settings;
  settings.sampleRate = SampleRate{1200000, 1000};
  source.configure(adc.id, settings);
  EXPECT_EQ(emulator->snapshot().rateMillihertz, 1200000u);

  source.start();
  EXPECT_TRUE(emulator->snapshot().acquiring);
  EXPECT_TRUE(emulator->snapshot().excitationOn);
  emulator->advance(milliseconds(250));  // 300 samples, 20 frames
  std::size_t adcSamples = 0;
  std::size_t voltageSamples = 0;
  for (int i = 0; i < 20 && adcSamples < 300; ++i) {
    const auto blocks = source.read();
    adcSamples += countSamples(blocks, adc.id);
    voltageSamples += countSamples(blocks, channels[1].id);
    for (const SampleBlockPtr& b : blocks) {
      if (b->channelId != channels[1].id) continue;
      // 500 N on the cell is 5 mV at the input, in nanovolts.
      for (std::size_t k = 0; k < b->size(); ++k) EXPECT_NEAR(b->rawAt(k), 5e6, 50.0);
    }
  }
  EXPECT_EQ(adcSamples, 300u);
  EXPECT_EQ(voltageSamples, 300u);
  source.stop();
  EXPECT_FALSE(emulator->snapshot().acquiring);
  EXPECT_FALSE(emulator->snapshot().excitationOn);
}

// What a client checks: the driver's voltage companion (the instrument's values inside the
// table, the driver's extrapolation beyond it, NaN where the converter saturates) is rebuilt
// exactly by the library's reconstruction from the codes and the published table.
TEST(DriverOverEmulator, EveryCompanionBlockIsReproducedByTheHostReconstruction) {
  EmulatorConfig config;  // with the converter's noise
  config.load = LoadSignal{0.0, 16000.0, 0.5, {}, {}};  // sweeps the whole converter range
  auto emulator = std::make_shared<Emulator>(config);
  Source source(std::make_unique<EmulatedTransport>(emulator), SerialEndpoint{"emu0", ""}, false);
  ChannelDescriptor adc = source.channels()[0];
  InputSettings settings = adc.settings;
  settings.sampleRate = SampleRate{38400, 1};
  source.configure(adc.id, settings);
  source.start();
  const std::vector<ChannelDescriptor> channels = source.channels();
  ASSERT_EQ(channels.size(), 2u);

  std::uint64_t samples = 0;
  std::set<std::uint32_t> statuses;
  for (int ms = 1; ms <= 2000; ++ms) {
    emulator->advanceTo(emulator->now() + milliseconds(1));
    for (const SampleBlockPtr& b : source.read()) {
      if (b->channelId != channels[0].id) continue;
      ASSERT_NE(b->companion, nullptr);
      statuses.insert(b->companion->status);
      EXPECT_TRUE(canReconstructElectricalVoltage(*b, *b->companion, channels[0], channels[1]))
          << "block at sample " << b->firstIndex << ", status " << b->companion->status;
      samples += b->size();
    }
  }
  source.stop();
  EXPECT_GE(samples, 76000u);
  // Values from the instrument, extrapolated ones and saturated ones (with the alarm) all occurred.
  EXPECT_EQ(statuses, (std::set<std::uint32_t>{0, 8, 17}));
}

TEST(DriverOverEmulator, RefusesAnInstrumentOfAnotherMaker) {
  auto emulator = quietEmulator();
  emulator->setWrongIdentity(std::pair<std::string, std::string>{"VX3600", "ACME"});
  EXPECT_THROW(Source(std::make_unique<EmulatedTransport>(emulator), SerialEndpoint{"emu0", ""}, false),
               std::runtime_error);
}

TEST(DriverOverEmulator, ReachesThePseudoTerminalThroughTheSerialTransport) {
  auto emulator = quietEmulator();
  PtyServer server(emulator);
  const SerialEndpoint endpoint{server.devicePath(), ""};
  for (int session = 0; session < 2; ++session) {  // the port survives a close and reopen
    Source source(openSerialDevice(endpoint), endpoint, false);
    EXPECT_EQ(source.identity().vendor, "HALVIK");
    source.start();
    std::size_t samples = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (samples < 4800 && std::chrono::steady_clock::now() < deadline) {
      samples += countSamples(source.read(), source.channels()[0].id);
    }
    EXPECT_GE(samples, 4800u) << "session " << session;
    source.stop();
  }
}

}  // namespace
}  // namespace halvik::vx3600::emu
