// A data source the test drives: it hands the reader the batches it is given, throws the failure
// it is told to, and records what the session asked of it. Sessions are built over it with the
// internal makeSession, so every entry point can be exercised without hardware or clocks.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capi/session.h"
#include "core/data_source.h"
#include "core/records.h"
#include "halvik_daq.h"

namespace capi_test {

using namespace std::chrono_literals;

// Generous bound for anything that waits on the reader thread; never a speed requirement.
inline constexpr auto kPatience = 30s;

struct ScriptState {
  std::mutex mutex;
  std::condition_variable changed;

  std::vector<halvik::ChannelDescriptor> channels;
  std::deque<std::vector<halvik::SampleBlockPtr>> batches;
  std::exception_ptr readFailure;      // thrown by the read after the queued batches
  std::exception_ptr startFailure;     // thrown by start
  std::exception_ptr configureFailure; // thrown by configure and configureSensor
  std::exception_ptr channelsFailure;  // thrown by channels
  std::exception_ptr tedsFailure;      // thrown by readTeds
  // Produces a batch whenever nothing is queued (a continuously streaming instrument).
  std::function<std::vector<halvik::SampleBlockPtr>()> generator;

  bool supportsTeds = false;
  bool tedsPresentFlag = false;
  halvik::TedsReadout teds;
  int tedsReads = 0;
  bool supportsPortable = false;
  std::optional<halvik::PortableLoadingCalibration> portable;
  bool supportsPreheat = false;
  bool preheatEnabled = false;

  int starts = 0;
  int stops = 0;
  bool running = false;
  bool destroyed = false;
  int readsWhileStopped = 0;
  std::vector<std::pair<std::string, halvik::InputSettings>> configureCalls;
  std::vector<std::pair<halvik::BridgeSensorSettings, std::optional<std::uint32_t>>> sensorCalls;

  void push(std::vector<halvik::SampleBlockPtr> batch) {
    {
      std::lock_guard<std::mutex> l(mutex);
      batches.push_back(std::move(batch));
    }
    changed.notify_all();
  }
  // Builds the exception here, so no copy sharing its text outlives this call on the test's
  // thread while the reader thread handles it.
  template <class E>
  void failNextReadWith(const std::string& text) {
    std::exception_ptr e;
    {
      E error(text);
      e = std::make_exception_ptr(error);
    }
    failNextRead(std::move(e));
  }
  void failNextRead(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> l(mutex);
      readFailure = std::move(e);
    }
    changed.notify_all();
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard<std::mutex> l(mutex);
    return f(*this);
  }
};

class ScriptedSource final : public halvik::DataSource {
 public:
  explicit ScriptedSource(std::shared_ptr<ScriptState> state) : state_(std::move(state)) {}
  ~ScriptedSource() override {
    std::lock_guard<std::mutex> l(state_->mutex);
    state_->destroyed = true;
  }

  std::vector<halvik::ChannelDescriptor> channels() const override {
    std::lock_guard<std::mutex> l(state_->mutex);
    if (state_->channelsFailure) std::rethrow_exception(state_->channelsFailure);
    return state_->channels;
  }
  void configure(const std::string& channelId, const halvik::InputSettings& settings) override {
    std::lock_guard<std::mutex> l(state_->mutex);
    state_->configureCalls.emplace_back(channelId, settings);
    if (state_->configureFailure) std::rethrow_exception(state_->configureFailure);
    for (auto& c : state_->channels) {
      if (c.id == channelId) c.settings = settings;
    }
  }
  void configureSensor(const std::string& channelId, const halvik::BridgeSensorSettings& sensor,
                       std::optional<std::uint32_t> serial) override {
    std::lock_guard<std::mutex> l(state_->mutex);
    state_->sensorCalls.emplace_back(sensor, serial);
    if (state_->configureFailure) std::rethrow_exception(state_->configureFailure);
    for (auto& c : state_->channels) {
      if (c.id != channelId) continue;
      c.sensor.bridge = sensor;
      if (serial) c.sensor.serialNumber = *serial == 0 ? "unknown" : std::to_string(*serial);
    }
  }
  bool supportsTeds() const override { return state_->with([](ScriptState& s) { return s.supportsTeds; }); }
  bool tedsPresent() const override { return state_->with([](ScriptState& s) { return s.tedsPresentFlag; }); }
  halvik::TedsReadout readTeds() override {
    return state_->with([](ScriptState& s) {
      ++s.tedsReads;
      if (s.tedsFailure) std::rethrow_exception(s.tedsFailure);
      return s.teds;
    });
  }
  bool supportsPortableCalibration() const override {
    return state_->with([](ScriptState& s) { return s.supportsPortable; });
  }
  std::optional<halvik::PortableLoadingCalibration> portableCalibration() const override {
    return state_->with([](ScriptState& s) { return s.portable; });
  }
  bool supportsExcitationPreheat() const override {
    return state_->with([](ScriptState& s) { return s.supportsPreheat; });
  }
  bool excitationPreheatEnabled() const override {
    return state_->with([](ScriptState& s) { return s.preheatEnabled; });
  }
  void setExcitationPreheat(bool enabled) override {
    state_->with([enabled](ScriptState& s) { return s.preheatEnabled = enabled; });
  }
  void start() override {
    std::lock_guard<std::mutex> l(state_->mutex);
    ++state_->starts;
    if (state_->startFailure) std::rethrow_exception(state_->startFailure);
    state_->running = true;
  }
  void stop() override {
    {
      std::lock_guard<std::mutex> l(state_->mutex);
      ++state_->stops;
      state_->running = false;
    }
    state_->changed.notify_all();
  }
  std::vector<halvik::SampleBlockPtr> read() override {
    std::unique_lock<std::mutex> l(state_->mutex);
    if (!state_->running) ++state_->readsWhileStopped;
    // A short bounded wait, like the driver's, so the reader sees a stop request promptly.
    state_->changed.wait_for(l, 2ms, [this] { return !state_->batches.empty() || state_->readFailure; });
    if (!state_->batches.empty()) {
      auto batch = std::move(state_->batches.front());
      state_->batches.pop_front();
      return batch;
    }
    if (state_->readFailure) {
      auto failure = std::exchange(state_->readFailure, nullptr);
      std::rethrow_exception(failure);
    }
    auto generator = state_->generator;
    l.unlock();
    if (generator) {
      std::this_thread::sleep_for(1ms);
      return generator();
    }
    return {};
  }

 private:
  std::shared_ptr<ScriptState> state_;
};

// ---- Records ----------------------------------------------------------------------------

inline const halvik::SampleRate kTestRate{1000, 1};
// The channel a one-channel session serves.
inline const std::string kCh = "dev/ch1";

inline halvik::ChannelDescriptor bridgeChannel(std::string id = kCh) {
  halvik::ChannelDescriptor c;
  c.id = std::move(id);
  c.label = "AI1";
  c.inputKind = halvik::InputKind::Bridge;
  c.settings.sampleRate = {4800, 1};
  c.settings.gain = 32;
  c.settings.ratiometric = true;
  c.supportedRates = {{600, 1}, {1200, 1}, {2400, 1}, {4800, 1}};
  c.supportedGains = {1, 2, 4, 8, 16, 32};
  c.sensor.id = "sensor-1";
  c.sensor.serialNumber = "12345";
  c.sensor.unitSymbol = "N";
  c.scale.id = "raw-unconfigured";
  c.excitationVoltage = 5.0;
  return c;
}

inline halvik::BridgeSensorSettings nameplate(std::uint8_t unit = 4, double sensitivity = 2.0, double range = 1000.0) {
  return halvik::BridgeSensorSettings{unit, sensitivity, range, true};
}

// The ratiometric nameplate factor the session builds for gain 32.
inline double nameplateFactor(double sensitivity = 2.0, double range = 1000.0, double gain = 32.0) {
  return (1000.0 * range) / ((gain * 8388608.0) * sensitivity);
}

inline halvik::SampleBlockPtr codeBlock(const std::string& channel, std::uint64_t first, std::vector<std::int32_t> codes,
                                        std::uint32_t status = 0, halvik::SampleBlockPtr companion = nullptr) {
  auto b = std::make_shared<halvik::SampleBlock>();
  b->channelId = channel;
  b->firstIndex = first;
  b->sampleRate = kTestRate;
  b->status = status;
  b->samples = std::move(codes);
  b->companion = std::move(companion);
  return b;
}

inline halvik::SampleBlockPtr valueBlock(const std::string& channel, std::uint64_t first, std::vector<double> values,
                                         std::uint32_t status = 0) {
  auto b = std::make_shared<halvik::SampleBlock>();
  b->channelId = channel;
  b->firstIndex = first;
  b->sampleRate = kTestRate;
  b->status = status;
  b->samples = std::move(values);
  return b;
}

// Codes first, first + 1, ... as one block.
inline halvik::SampleBlockPtr rampBlock(const std::string& channel, std::uint64_t first, std::size_t n,
                                        std::uint32_t status = 0) {
  std::vector<std::int32_t> codes(n);
  for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<std::int32_t>(first + i);
  return codeBlock(channel, first, std::move(codes), status);
}

// ---- Sessions ---------------------------------------------------------------------------

// Owns a handle and closes it.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HalvikDaqHandle h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    reset();
    h_ = std::exchange(o.h_, nullptr);
    return *this;
  }
  ~Handle() { reset(); }
  void reset() { halvik_daq_close(std::exchange(h_, nullptr)); }
  HalvikDaqHandle get() const { return h_; }
  operator HalvikDaqHandle() const { return h_; }
  HalvikDaqSession& session() const { return *h_; }

 private:
  HalvikDaqHandle h_ = nullptr;
};

inline std::shared_ptr<ScriptState> stateWith(std::vector<halvik::ChannelDescriptor> channels) {
  auto s = std::make_shared<ScriptState>();
  s->channels = std::move(channels);
  return s;
}

inline Handle openScripted(const std::shared_ptr<ScriptState>& state, bool simulated = false) {
  halvik::capi::SessionSetup setup;
  setup.source = std::make_unique<ScriptedSource>(state);
  setup.simulated = simulated;
  setup.resource = "TEST0";
  return Handle(halvik::capi::makeSession(std::move(setup)).release());
}

inline Handle openSimulator() {
  HalvikDaqHandle raw = nullptr;
  EXPECT_EQ(halvik_daq_open_simulator(&raw), HALVIK_DAQ_OK) << halvik_daq_last_error();
  return Handle(raw);
}

// A test-case name made of the label's letters and digits.
inline std::string caseName(const char* label) {
  std::string name = label;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

inline std::string lastError() { return halvik_daq_last_error(); }

inline HalvikDaqStats stats(HalvikDaqHandle h) {
  HalvikDaqStats s{};
  EXPECT_EQ(halvik_daq_get_stats(h, &s), HALVIK_DAQ_OK);
  return s;
}

inline HalvikDaqDeviceInfo info(HalvikDaqHandle h) {
  HalvikDaqDeviceInfo i{};
  EXPECT_EQ(halvik_daq_get_info(h, &i), HALVIK_DAQ_OK);
  return i;
}

// Polls `done` until it holds or the patience runs out; returns whether it held.
template <class Pred>
bool eventually(Pred&& done, std::chrono::milliseconds patience = kPatience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline bool receivedAtLeast(HalvikDaqHandle h, std::uint64_t n) {
  return eventually([&] {
    HalvikDaqStats s{};
    return halvik_daq_get_stats(h, &s) == HALVIK_DAQ_OK && s.samples_received >= n;
  });
}

inline bool readerFailed(HalvikDaqHandle h) {
  return eventually([&] {
    HalvikDaqDeviceInfo i{};
    return halvik_daq_get_info(h, &i) == HALVIK_DAQ_OK && i.streaming == 0;
  });
}

// Reads everything buffered (no wait).
inline std::vector<HalvikDaqSample> drain(HalvikDaqHandle h) {
  std::vector<HalvikDaqSample> all;
  std::vector<HalvikDaqSample> chunk(4096);
  for (;;) {
    std::uint32_t n = 0;
    if (halvik_daq_read(h, chunk.data(), static_cast<std::uint32_t>(chunk.size()), &n, 0) != HALVIK_DAQ_OK || n == 0)
      break;
    all.insert(all.end(), chunk.begin(), chunk.begin() + n);
  }
  return all;
}

// A session over a scripted source that serves one bridge channel, kCh; `state` drives the source.
class OneChannelSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = stateWith({bridgeChannel(kCh)});
    handle = openScripted(state);
  }
  void start() { ASSERT_EQ(halvik_daq_start(handle), HALVIK_DAQ_OK) << lastError(); }

  std::shared_ptr<ScriptState> state;
  Handle handle;
};

}  // namespace capi_test
