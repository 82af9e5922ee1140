// The real driver against the emulator, in process and through a
// pseudo-terminal opened with the driver's own serial transport.
#include <gtest/gtest.h>

#include <thread>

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
  config.load = LoadSignal{500.0, 0.0, 0.0, {}};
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
