// The C++ wrapper's Device against the built-in simulator and the vx3600-emu program: errors
// with the library's status and text, ownership, the read forms, tare, TEDS, and streaming at
// 38400 Hz with every sample once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include <type_traits>
#include <vector>

#include "emulator_process.h"
#include "halvik_daq.hpp"

namespace {

namespace daq = halvik::daq;
using namespace std::chrono_literals;

// Generous bound on anything a test waits for; never a speed requirement.
constexpr auto kPatience = 30s;
// Used by sine_breaks to turn a frequency into the phase step between two samples.
constexpr double kPi = 3.14159265358979323846;

// Waits, at most kPatience, until `condition` holds.
template <typename F>
bool eventually(F&& condition) {
  // The deadline is fixed once, so polling every 1 ms cannot stretch the total wait beyond
  // kPatience.
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Only daq::Error is caught; any other exception escapes and fails the test. If nothing is thrown,
// a non-fatal failure is recorded and an OK placeholder is returned, so the caller's later checks
// on status and text fail visibly instead of crashing.
template <typename F>
daq::Error error_of(F&& f) {
  try {
    f();
  } catch (const daq::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no halvik::daq::Error thrown";
  return daq::Error(HALVIK_DAQ_OK, "");
}

// Reads exactly `count` samples (or fails the test when they stop coming).
std::vector<daq::Sample> read_exactly(daq::Device& dev, std::size_t count) {
  std::vector<daq::Sample> all;
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (all.size() < count && std::chrono::steady_clock::now() < give_up) {
    // Asks only for the remainder, so it never consumes more than `count`: wanting 100 and getting
    // 37 means the next call asks for 63.
    const std::vector<daq::Sample> got = dev.read(count - all.size(), 1000ms);
    all.insert(all.end(), got.begin(), got.end());
  }
  EXPECT_EQ(all.size(), count) << "samples stopped arriving";
  return all;
}

// A Device owns one library session, so copying is forbidden. Moves must be noexcept so that
// containers such as std::vector move it rather than attempt a copy.
static_assert(!std::is_copy_constructible_v<daq::Device> && !std::is_copy_assignable_v<daq::Device>);
static_assert(std::is_nothrow_move_constructible_v<daq::Device> && std::is_nothrow_move_assignable_v<daq::Device>);

TEST(CppDevice, SimulatorIdentityRatesAndSettings) {
  daq::Device dev = daq::Device::open_simulator();
  ASSERT_TRUE(dev.is_open());
  const daq::DeviceInfo info = dev.info();
  EXPECT_EQ(info.resource, "simulator://vx3600");
  EXPECT_TRUE(info.simulated);
  EXPECT_FALSE(info.streaming);
  EXPECT_EQ(info.unit, "N");

  const std::vector<double> rates = dev.supported_rates();
  ASSERT_FALSE(rates.empty());
  EXPECT_TRUE(std::is_sorted(rates.begin(), rates.end()));
  const std::vector<double> converter = daq::converter_rates();
  EXPECT_EQ(converter.size(), HALVIK_DAQ_SUPPORTED_RATE_COUNT);
  EXPECT_TRUE(std::is_sorted(converter.begin(), converter.end()));
  // The list is sorted, so front() is the slowest rate the session supports.
  dev.set_sample_rate(rates.front());
  EXPECT_EQ(dev.sample_rate(), rates.front());
  EXPECT_EQ(dev.info().sample_rate_hz, rates.front());

  dev.set_scaling_mode(daq::ScalingMode::raw);
  EXPECT_EQ(dev.scaling_mode(), daq::ScalingMode::raw);
  EXPECT_EQ(dev.info().active_scaling, daq::ScalingMode::raw);
  dev.set_scaling_mode(daq::ScalingMode::automatic);
  // Automatic is accepted, but the getter then reports some other mode than automatic itself.
  EXPECT_NE(dev.scaling_mode(), daq::ScalingMode::automatic);

  daq::SensorConfig sensor = dev.sensor();
  sensor.unit_code = 4;  // N
  sensor.sensitivity = 2.5;
  sensor.range = 500.0;
  sensor.configured = 1;
  dev.set_sensor(sensor);
  EXPECT_EQ(dev.sensor().sensitivity, 2.5);
  EXPECT_EQ(dev.sensor().range, 500.0);
  EXPECT_EQ(daq::unit_symbol(4), "N");

  dev.set_excitation_preheat(true);  // the simulator accepts it
  EXPECT_EQ(daq::sdk_version(), HALVIK_DAQ_SDK_VERSION);
  EXPECT_EQ(daq::abi_version(), HALVIK_DAQ_ABI_VERSION);
}

// Each refusal comes back as an Error carrying the library's status and exact text.
TEST(CppDevice, FailuresThrowTheLibrarysStatusAndText) {
  struct Case {
    const char* what;
    std::function<void(daq::Device&)> call;
    HalvikDaqStatus status;
    const char* text;
  };
  // A null text means only the status is compared, because that message is not fixed here. Every
  // case still needs a non-empty text and meaning.
  const std::vector<Case> cases = {
      {"a rate the session lacks", [](daq::Device& d) { d.set_sample_rate(1234.0); }, HALVIK_DAQ_ERROR_INVALID_ARGUMENT,
       "Unsupported sample rate for this session; query halvik_daq_get_supported_rates(handle, ...)"},
      {"reading before start", [](daq::Device& d) { d.read(10, 0ms); }, HALVIK_DAQ_ERROR_INVALID_STATE,
       "Acquisition is not running; call halvik_daq_start() first"},
      {"a tare before start", [](daq::Device& d) { d.tare(); }, HALVIK_DAQ_ERROR_INVALID_STATE, nullptr},
      {"an offset that is not finite", [](daq::Device& d) { d.set_tare_offset(INFINITY); },
       HALVIK_DAQ_ERROR_INVALID_ARGUMENT, "Tare offset must be finite"},
      {"a scaling mode outside the four", [](daq::Device& d) { d.set_scaling_mode(static_cast<daq::ScalingMode>(9)); },
       HALVIK_DAQ_ERROR_INVALID_ARGUMENT, nullptr},
      {"TEDS on the simulator", [](daq::Device& d) { d.apply_teds(); }, HALVIK_DAQ_ERROR_UNSUPPORTED,
       "TEDS is not available on this session"},
  };
  for (const Case& c : cases) {
    // A fresh simulator for each case, so one refusal cannot leave state that changes the next.
    daq::Device dev = daq::Device::open_simulator();
    const daq::Error e = error_of([&] { c.call(dev); });
    EXPECT_EQ(e.status(), c.status) << c.what;
    if (c.text != nullptr) {
      EXPECT_STREQ(e.what(), c.text) << c.what;
    }
    EXPECT_FALSE(std::string(e.what()).empty()) << c.what;
    EXPECT_FALSE(e.meaning().empty()) << c.what;
  }
}

TEST(CppDevice, MovingHandsTheSessionOverAndLeavesNoneBehind) {
  daq::Device a = daq::Device::open_simulator();
  const HalvikDaqHandle handle = a.native_handle();
  a.start();
  // The move happens while streaming: b takes over the running session and keeps delivering
  // samples.
  daq::Device b = std::move(a);
  EXPECT_FALSE(a.is_open());
  EXPECT_EQ(b.native_handle(), handle);
  EXPECT_FALSE(read_exactly(b, 10).empty());

  // The moved-from Device has no session: its calls report the library's invalid handle.
  const daq::Error e = error_of([&] { a.stats(); });
  EXPECT_EQ(e.status(), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(e.what(), "Invalid or null HalvikDaqHandle");
  // Closing a Device with no session must not throw.
  a.close();  // nothing to close

  // Assigning over an open Device closes its session first; self-assignment keeps it.
  daq::Device c = daq::Device::open_simulator();
  // The simulator session c opened is closed and replaced by the one moved from b.
  c = std::move(b);
  EXPECT_EQ(c.native_handle(), handle);
  daq::Device& same = c;
  c = std::move(same);
  EXPECT_EQ(c.native_handle(), handle);
  // Acquisition started on `a` is still running after two moves and a self-assignment.
  EXPECT_TRUE(c.info().streaming);
  c.close();
  EXPECT_FALSE(c.is_open());
}

TEST(CppDevice, ReadFormsDeliverEachSampleOnceInOrder) {
  daq::Device dev = daq::Device::open_simulator();
  dev.start();
  std::vector<daq::Sample> all = read_exactly(dev, 100);

  std::vector<daq::Sample> chunk(50);
  std::size_t n = 0;
  while (n == 0) n = dev.read(chunk.data(), chunk.size(), 1000ms);
  all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
#if defined(__cpp_lib_span)
  n = 0;
  while (n == 0) n = dev.read(std::span<daq::Sample>(chunk), 1000ms);
  all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
#endif
  daq::SampleArrays arrays;
  while (arrays.size() == 0) arrays = dev.read_arrays(64, 1000ms);
  ASSERT_EQ(arrays.time_s.size(), arrays.size());
  ASSERT_EQ(arrays.raw.size(), arrays.size());
  ASSERT_EQ(arrays.flags.size(), arrays.size());
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    // The arrays are rebuilt into Samples so the timing check below spans all the read forms in
    // the order they were called.
    all.push_back(daq::Sample{arrays.time_s[i], arrays.value[i], arrays.raw[i], arrays.flags[i]});
  }
  // Values only: the other arrays are left out and the samples consumed all the same.
  std::vector<double> values(32);
  std::size_t only = 0;
  while (only == 0) only = dev.read_arrays(nullptr, values.data(), nullptr, nullptr, values.size(), 1000ms);
  const std::vector<daq::Sample> after = read_exactly(dev, 1);

  // One sample period. With the tolerance of a millionth of a period, any lost or repeated sample
  // shows up as a whole extra step.
  const double step = 1.0 / dev.sample_rate();
  for (std::size_t i = 1; i < all.size(); ++i) {
    ASSERT_NEAR(all[i].time_s - all[i - 1].time_s, step, step * 1e-6) << "sample " << i;
    ASSERT_EQ(all[i].flags & daq::kFlagGap, 0u) << "sample " << i;
    ASSERT_NE(all[i].flags & daq::kFlagSimulated, 0u);
  }
  // The values-only read consumed `only` samples unseen, so after[0] sits only + 1 periods past
  // the last one kept: with only = 32 that is 33 periods.
  EXPECT_NEAR(after[0].time_s - all.back().time_s, static_cast<double>(only + 1) * step, step * 1e-6);

  // The newest sample; the older ones are gone, so the next one read follows it.
  const daq::Sample latest = dev.read_latest(1000ms);
  const daq::Sample next = read_exactly(dev, 1).at(0);
  EXPECT_GT(latest.time_s, after[0].time_s);
  EXPECT_NEAR(next.time_s - latest.time_s, step, step * 1e-6);

  dev.stop();
  const daq::Stats stats = dev.stats();
  EXPECT_EQ(stats.samples_dropped, 0u);
  EXPECT_EQ(stats.buffer_capacity, HALVIK_DAQ_BUFFER_CAPACITY);
}

TEST(CppDevice, StopOnAnotherThreadEndsAWaitingRead) {
  daq::Device dev = daq::Device::open_simulator();
  // At the slowest rate the reader empties the buffer and then blocks waiting for the next sample.
  dev.set_sample_rate(dev.supported_rates().front());  // the slowest: reads wait between samples
  dev.start();
  // Reads with a time-out far longer than the test: only the stop can end the last one.
  auto reader = std::async(std::launch::async, [&] {
    std::size_t total = 0;
    for (;;) {
      try {
        const std::size_t n = dev.read(64, std::chrono::hours(1)).size();
        if (n == 0) return total;
        total += n;
      } catch (const daq::Error& e) {
        // An INVALID_STATE error when the stop lands mid-read counts as a normal end. Any other
        // error returns the -1 sentinel that the final check rejects.
        return e.status() == HALVIK_DAQ_ERROR_INVALID_STATE ? total : static_cast<std::size_t>(-1);
      }
    }
  });
  // Samples received with none buffered means the reader has drained everything and is blocked in
  // read when stop is called.
  ASSERT_TRUE(eventually([&] { return dev.stats().samples_received > 0 && dev.stats().buffered == 0; }));
  dev.stop();
  ASSERT_EQ(reader.wait_for(kPatience), std::future_status::ready) << "the read did not end at the stop";
  EXPECT_NE(reader.get(), static_cast<std::size_t>(-1));
}

TEST(CppDevice, TareForms) {
  daq::Device dev = daq::Device::open_simulator();
  dev.start();
  const double instant = dev.tare();
  EXPECT_TRUE(std::isfinite(instant));
  EXPECT_EQ(dev.info().tare_offset, instant);
  // The timed form averages over 200 ms instead of taking the instant reading, and it also stores
  // its result as the session's offset.
  const double averaged = dev.tare(std::chrono::milliseconds(200));
  EXPECT_TRUE(std::isfinite(averaged));
  EXPECT_EQ(dev.info().tare_offset, averaged);
  dev.stop();

  // Unscaled, a value is its raw reading minus the offset; a new offset re-bases the samples
  // still buffered, stored before it or after.
  dev.set_scaling_mode(daq::ScalingMode::raw);
  dev.start();
  // The first 100 samples are buffered under offset 0 and the rest under 1000. The check after
  // stop expects 1000 on all of them, so the re-basing is exact.
  ASSERT_TRUE(eventually([&] { return dev.stats().buffered >= 100; }));
  dev.set_tare_offset(1000.0);
  ASSERT_TRUE(eventually([&] { return dev.stats().buffered >= 200; }));
  dev.stop();
  // A zero time-out takes only what is already buffered after stop, with no waiting.
  for (const daq::Sample& s : dev.read(200, 0ms)) ASSERT_EQ(s.value, s.raw - 1000.0) << s.time_s;
  dev.set_tare_offset(250.0);
  // Whatever stayed in the buffer past the first 200 must now reflect the new offset of 250.
  for (const daq::Sample& s : dev.read(200, 0ms)) ASSERT_EQ(s.value, s.raw - 250.0) << s.time_s;
  dev.clear_tare();
  EXPECT_EQ(dev.info().tare_offset, 0.0);
}

TEST(CppDevice, TedsOnTheSimulatorIsReportedInTheRecord) {
  daq::Device dev = daq::Device::open_simulator();
  const daq::TedsInfo teds = dev.read_teds();
  EXPECT_FALSE(teds.valid);
  // On the simulator, TEDS is reported inside the record instead of thrown, unlike apply_teds in
  // the refusal table.
  EXPECT_EQ(teds.result, HALVIK_DAQ_TEDS_RESULT_UNSUPPORTED);
  EXPECT_EQ(teds.bridge_type, HALVIK_DAQ_TEDS_NO_BRIDGE_TYPE);
}

TEST(CppDevice, OpeningAPortThatDoesNotExistSaysWhy) {
  const daq::Error e = error_of([] { daq::Device::open("/dev/halvik-vx3600-no-such-port"); });
  // A missing port comes back as BUSY. The system error number 2 appears in the text, and the
  // meaning must start with the ENOENT explanation; rfind at 0 tests "starts with".
  EXPECT_EQ(e.status(), HALVIK_DAQ_ERROR_BUSY);
  EXPECT_NE(std::string(e.what()).find("系统错误 2"), std::string::npos) << e.what();
  EXPECT_EQ(e.meaning().rfind("no such port (system error 2, ENOENT). ", 0), 0u) << e.meaning();
}

/* Against the emulated instrument ------------------------------------------ */

class CppEmulator : public testing::Test {
 protected:
  void SetUp() override {
    // Tests against the emulator are skipped, not failed, when the program was not built.
    if (e2e::emulatorProgram().empty()) GTEST_SKIP() << "built without the vx3600-emu program";
  }
};

TEST_F(CppEmulator, IdentityTedsAndBusyPort) {
  e2e::EmulatorProcess emu({"--device-serial", "EMU-CPP-1", "--rate", "1200"});
  daq::Device dev = daq::Device::open(emu.port());
  const daq::DeviceInfo info = dev.info();
  EXPECT_EQ(info.resource, emu.port());
  EXPECT_EQ(info.serial, "EMU-CPP-1");
  EXPECT_FALSE(info.simulated);
  // The session takes the emulator's configured rate of 1200 Hz without set_sample_rate being
  // called.
  EXPECT_EQ(dev.sample_rate(), 1200.0);

  const daq::TedsInfo teds = dev.read_teds();
  EXPECT_TRUE(teds.valid);
  EXPECT_EQ(teds.result, 0);
  EXPECT_NE(teds.bridge_type, HALVIK_DAQ_TEDS_NO_BRIDGE_TYPE);
  EXPECT_GT(teds.sensitivity, 0.0);
  // Applying TEDS switches scaling to nameplate and copies the sensitivity just read into the
  // sensor settings.
  dev.apply_teds();
  EXPECT_EQ(dev.scaling_mode(), daq::ScalingMode::nameplate);
  EXPECT_EQ(dev.sensor().sensitivity, teds.sensitivity);

  // The port is held by this session: a second one is refused, and the meaning says so.
  const daq::Error e = error_of([&] { daq::Device::open(emu.port()); });
  EXPECT_EQ(e.status(), HALVIK_DAQ_ERROR_BUSY);
  EXPECT_EQ(e.meaning().rfind("port in use (system error ", 0), 0u) << e.meaning();

  dev.start();
  // TEDS can only be read while stopped; during acquisition the read is refused with
  // INVALID_STATE.
  const daq::Error running = error_of([&] { dev.read_teds(); });
  EXPECT_EQ(running.status(), HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_STREQ(running.what(), "Stop acquisition before reading TEDS");
}

TEST_F(CppEmulator, TareZeroesAConstantLoad) {
  // With noise at 0 the load stays constant, so an averaged tare should land within 1% of 750. The
  // tared values should then sit within 0.5 of zero.
  e2e::EmulatorProcess emu({"--rate", "1200", "--load", "750", "--noise", "0"});
  daq::Device dev = daq::Device::open(emu.port());
  dev.start();
  const double offset = dev.tare(std::chrono::milliseconds(200));
  EXPECT_NEAR(offset, 750.0, 750.0 * 0.01);
  for (const daq::Sample& s : read_exactly(dev, 120)) EXPECT_NEAR(s.value, 0.0, 0.5) << s.time_s;
  dev.clear_tare();
  // After clear_tare, values return to the full load, which is the offset measured earlier.
  for (const daq::Sample& s : read_exactly(dev, 12)) EXPECT_NEAR(s.value, offset, 0.5);
}

double stream_seconds() {
  const char* text = std::getenv("HALVIK_WRAPPER_STREAM_SECONDS");
  // std::atof gives 0 for text it cannot parse, so empty, invalid or non-positive values all fall
  // back to 3 seconds.
  const double seconds = text != nullptr ? std::atof(text) : 0.0;
  return seconds > 0 ? seconds : 3.0;
}

// A pure sine sampled evenly obeys x[k+1] - 2cos(w)x[k] + x[k-1] = 0 (up to rounding and the
// emulator's microsecond sample clock); a lost, repeated or reordered frame breaks it.
std::size_t sine_breaks(const std::vector<std::int32_t>& raw, double sine_hz, double rate_hz) {
  std::int32_t peak = 0;
  for (const std::int32_t r : raw) peak = std::max(peak, std::abs(r));
  // Phase step per sample: at 50 Hz and 38400 Hz, w = 2π·50/38400 ≈ 0.00818 rad.
  const double w = 2 * kPi * sine_hz / rate_hz;
  // Sums three error terms: peak·w² for the recurrence, four times a 1 µs timing error at the
  // sine's steepest slope, and 4 counts of rounding. For a peak of 100000: 6.7 + 125.7 + 4 ≈ 136.
  const double bound = peak * w * w + 4 * peak * 2 * kPi * sine_hz * 1e-6 + 4;
  std::size_t broken = 0;
  for (std::size_t k = 1; k + 1 < raw.size(); ++k) {
    broken += std::abs(raw[k + 1] - 2 * std::cos(w) * raw[k] + raw[k - 1]) > bound ? 1 : 0;
  }
  // A peak of 10000 or less is too small to test, so every sample is reported broken and the
  // caller's zero check fails.
  return peak > 10000 ? broken : raw.size();
}

TEST_F(CppEmulator, StreamsAt38400HzEverySampleOnce) {
  const double seconds = stream_seconds();
  // The 50 in --sine matches the 50 Hz given to sine_breaks below.
  e2e::EmulatorProcess emu({"--rate", "38400", "--noise", "0", "--sine", "400:50"});
  daq::Device dev = daq::Device::open(emu.port());
  ASSERT_EQ(dev.sample_rate(), 38400.0);
  // 3 s at 38400 Hz is 115200 samples.
  const auto wanted = static_cast<std::size_t>(std::llround(seconds * 38400.0));
  std::vector<std::int32_t> raw;
  raw.reserve(wanted);
  std::vector<daq::Sample> chunk(16384);
  double last_time = -1.0;
  std::size_t backwards = 0;
  std::size_t flagged = 0;
  dev.start();
  // A generous limit of three times the stream length plus 60 s, so a slow machine finishes rather
  // than timing out.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * 3 + 60);
  while (raw.size() < wanted && std::chrono::steady_clock::now() < give_up) {
    // Never requests past the wanted count, so `raw` ends at exactly `wanted` when the stream
    // keeps up.
    const std::size_t n = dev.read(chunk.data(), std::min(chunk.size(), wanted - raw.size()), 1000ms);
    for (std::size_t i = 0; i < n; ++i) {
      // Times must strictly increase; last_time starts at -1 so the first sample always passes.
      backwards += chunk[i].time_s <= last_time ? 1 : 0;
      flagged += chunk[i].flags != 0 ? 1 : 0;
      last_time = chunk[i].time_s;
      raw.push_back(chunk[i].raw);
    }
  }
  // Stats are read before stop, so the received count equals what was read plus what is still
  // buffered.
  const daq::Stats stats = dev.stats();
  dev.stop();
  ASSERT_EQ(raw.size(), wanted);
  RecordProperty("samples_read", std::to_string(raw.size()));
  RecordProperty("samples_dropped", std::to_string(stats.samples_dropped));
  EXPECT_EQ(stats.samples_dropped, 0u);
  EXPECT_EQ(stats.samples_received, raw.size() + stats.buffered);
  EXPECT_EQ(backwards, 0u);
  EXPECT_EQ(flagged, 0u);
  EXPECT_EQ(sine_breaks(raw, 50.0, 38400.0), 0u);
}

// The example of docs/cpp.md, written only from the page, streams from the emulator too.
TEST_F(CppEmulator, TheDocsExampleStreamsFromTheEmulator) {
#ifndef HALVIK_CPP_DOC_EXAMPLE
  GTEST_SKIP() << "built without the examples";
#else
  e2e::EmulatorProcess emu({"--rate", "4800"});
  // The example takes the port as its argument; stderr is merged into the pipe so any error it
  // prints appears in the failure message.
  const std::string command = std::string(HALVIK_CPP_DOC_EXAMPLE) + " " + emu.port() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  const int rc = ::pclose(pipe);
  EXPECT_EQ(rc, 0) << out;
  // The output must begin with the sample count at 4800 Hz and report a value in N somewhere.
  EXPECT_EQ(out.rfind("4800 samples, last ", 0), 0u) << out;
  EXPECT_NE(out.find(" N\n"), std::string::npos) << out;
#endif
}

}  // namespace
