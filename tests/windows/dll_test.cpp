// The shipped halvik_daq.dll, loaded and bound by name the way foreign-function
// callers (ctypes, P/Invoke, LabVIEW) bind it, on a Windows system (or wine).
//
// The instrument test runs when HALVIK_WINDOWS_TEST_PORT names a COM port with
// an instrument (or the emulator) behind it; HALVIK_WINDOWS_TEST_SERIAL, when
// set, is the device serial that instrument reports.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "halvik_daq.h"

namespace {

// Binds the DLL's exports by name. A name the DLL does not export resolves to
// nullptr, so a test can tell "not exported" from "fails".
class Dll {
 public:
  Dll() : module_(::LoadLibraryA("halvik_daq.dll")) {}
  ~Dll() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  Dll(const Dll&) = delete;
  Dll& operator=(const Dll&) = delete;

  bool loaded() const { return module_ != nullptr; }

  template <typename Fn>
  Fn* bind(const char* name) const {
    // FARPROC to a function pointer of another type: the documented way to use GetProcAddress.
    return reinterpret_cast<Fn*>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
  }

 private:
  HMODULE module_;
};

#define HALVIK_BIND(dll, fn) (dll).bind<decltype(fn)>(#fn)

class DllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dll_.loaded()) << "LoadLibrary(halvik_daq.dll) failed, error " << ::GetLastError();
    lastError_ = HALVIK_BIND(dll_, halvik_daq_last_error);
    ASSERT_NE(lastError_, nullptr);
  }

  std::string lastError() const { return lastError_(); }

  Dll dll_;
  decltype(&halvik_daq_last_error) lastError_ = nullptr;
};

TEST_F(DllTest, ReportsItsVersionsThroughTheExportTable) {
  const auto version = HALVIK_BIND(dll_, halvik_daq_sdk_version);
  const auto abi = HALVIK_BIND(dll_, halvik_daq_abi_version);
  ASSERT_NE(version, nullptr);
  ASSERT_NE(abi, nullptr);
  EXPECT_STREQ(version(), HALVIK_DAQ_SDK_VERSION);
  EXPECT_EQ(abi(), HALVIK_DAQ_ABI_VERSION);
}

// Under wine (and on a Windows machine with nothing plugged in) SetupAPI lists
// no instrument: an empty answer with status OK, never an error.
TEST_F(DllTest, DiscoveryWithoutInstrumentIsAnEmptyList) {
  const auto discover = HALVIK_BIND(dll_, halvik_daq_discover);
  ASSERT_NE(discover, nullptr) << "halvik_daq_discover is not exported";

  std::uint32_t count = 99;
  EXPECT_EQ(discover(nullptr, 0, &count), HALVIK_DAQ_OK) << lastError();
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(lastError(), "");

  // With room for entries: none is written, so the caller's bytes stay as they were.
  HalvikDaqDeviceEntry entries[2];
  std::memset(entries, 0xAB, sizeof entries);
  count = 99;
  EXPECT_EQ(discover(entries, 2, &count), HALVIK_DAQ_OK) << lastError();
  EXPECT_EQ(count, 0u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(entries);
  for (std::size_t i = 0; i < sizeof entries; ++i) ASSERT_EQ(bytes[i], 0xAB) << "byte " << i;

  EXPECT_EQ(discover(entries, 2, nullptr), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "out_count must not be NULL");
}

TEST_F(DllTest, PortListWithoutInstrumentIsTheEmptyText) {
  const auto discoverPorts = HALVIK_BIND(dll_, halvik_daq_discover_ports);
  ASSERT_NE(discoverPorts, nullptr) << "halvik_daq_discover_ports is not exported";

  struct Case {
    std::uint32_t capacity;
  };
  // Capacity 1 is enough for the empty text and its NUL.
  for (const Case c : {Case{64}, Case{1}}) {
    SCOPED_TRACE(c.capacity);
    char text[64];
    std::memset(text, 'x', sizeof text);
    std::uint32_t count = 99;
    EXPECT_EQ(discoverPorts(text, c.capacity, &count), HALVIK_DAQ_OK) << lastError();
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(text[0], '\0');
    EXPECT_EQ(text[1], 'x');
  }
  std::uint32_t count = 99;
  EXPECT_EQ(discoverPorts(nullptr, 0, &count), HALVIK_DAQ_OK) << lastError();
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(discoverPorts(nullptr, 0, nullptr), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "out_count must not be NULL");
}

class OpenTest : public DllTest {
 protected:
  void SetUp() override {
    DllTest::SetUp();
    open_ = HALVIK_BIND(dll_, halvik_daq_open);
    close_ = HALVIK_BIND(dll_, halvik_daq_close);
    if (open_ == nullptr) GTEST_SKIP() << "halvik_daq_open is not exported by this build yet";
    ASSERT_NE(close_, nullptr);
  }

  decltype(&halvik_daq_open) open_ = nullptr;
  decltype(&halvik_daq_close) close_ = nullptr;
};

TEST_F(OpenTest, FirstInstrumentWithNoneAttachedIsNotFound) {
  for (const char* port : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(port == nullptr ? "null port" : "empty port");
    HalvikDaqHandle handle = reinterpret_cast<HalvikDaqHandle>(static_cast<std::uintptr_t>(1));
    EXPECT_EQ(open_(port, &handle), HALVIK_DAQ_ERROR_NOT_FOUND);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(lastError(), "No HALVIK VX3600 device found on USB");
  }
}

// A port that discovery did not list is still tried by name; when the system
// has no such port the serial error comes back with the Windows error number.
TEST_F(OpenTest, AbsentComPortIsReportedAsBusyWithTheWindowsError) {
  HalvikDaqHandle handle = reinterpret_cast<HalvikDaqHandle>(static_cast<std::uintptr_t>(1));
  EXPECT_EQ(open_("COM231", &handle), HALVIK_DAQ_ERROR_BUSY);
  EXPECT_EQ(handle, nullptr);
  const std::string text = lastError();
  EXPECT_EQ(text.rfind("无法打开 VX3600 串口（Windows 错误 ", 0), 0u) << text;
  EXPECT_NE(text.find("；请检查设备连接，并关闭占用串口的其他上位机）"), std::string::npos) << text;
}

TEST_F(OpenTest, NullOutHandleIsRefused) {
  EXPECT_EQ(open_("COM231", nullptr), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(lastError(), "out_handle must not be NULL");
}

// Acquisition functions bound by name, shared by the simulator and instrument tests.
struct Acquisition {
  explicit Acquisition(const Dll& dll)
      : close(HALVIK_BIND(dll, halvik_daq_close)),
        getInfo(HALVIK_BIND(dll, halvik_daq_get_info)),
        getRate(HALVIK_BIND(dll, halvik_daq_get_sample_rate)),
        start(HALVIK_BIND(dll, halvik_daq_start)),
        stop(HALVIK_BIND(dll, halvik_daq_stop)),
        read(HALVIK_BIND(dll, halvik_daq_read)),
        getStats(HALVIK_BIND(dll, halvik_daq_get_stats)) {}

  bool complete() const {
    return close && getInfo && getRate && start && stop && read && getStats;
  }

  decltype(&halvik_daq_close) close;
  decltype(&halvik_daq_get_info) getInfo;
  decltype(&halvik_daq_get_sample_rate) getRate;
  decltype(&halvik_daq_start) start;
  decltype(&halvik_daq_stop) stop;
  decltype(&halvik_daq_read) read;
  decltype(&halvik_daq_get_stats) getStats;
};

// Closes the handle however the test ends.
class Session {
 public:
  Session(decltype(&halvik_daq_close) close, HalvikDaqHandle handle) : close_(close), handle_(handle) {}
  ~Session() { close_(handle_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  HalvikDaqHandle get() const { return handle_; }

 private:
  decltype(&halvik_daq_close) close_;
  HalvikDaqHandle handle_;
};

// Runs acquisition for about `seconds` of wall time, then stops and drains
// the buffer. Returns every sample in arrival order.
std::vector<HalvikDaqSample> acquire(const Acquisition& api, HalvikDaqHandle handle, double seconds,
                                     decltype(&halvik_daq_last_error) lastError) {
  std::vector<HalvikDaqSample> samples;
  EXPECT_EQ(api.start(handle), HALVIK_DAQ_OK) << lastError();
  std::vector<HalvikDaqSample> chunk(4096);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    std::uint32_t got = 0;
    const HalvikDaqStatus status =
        api.read(handle, chunk.data(), static_cast<std::uint32_t>(chunk.size()), &got, 200);
    EXPECT_EQ(status, HALVIK_DAQ_OK) << lastError();
    if (status != HALVIK_DAQ_OK) break;
    samples.insert(samples.end(), chunk.begin(), chunk.begin() + got);
  }
  EXPECT_EQ(api.stop(handle), HALVIK_DAQ_OK) << lastError();
  // What was buffered before the stop is still delivered; then the session
  // reports that it is not running. The bound keeps a faulty drain finite.
  for (int i = 0; i < 1000; ++i) {
    std::uint32_t got = 0;
    const HalvikDaqStatus status =
        api.read(handle, chunk.data(), static_cast<std::uint32_t>(chunk.size()), &got, 0);
    if (status == HALVIK_DAQ_ERROR_INVALID_STATE || (status == HALVIK_DAQ_OK && got == 0)) break;
    EXPECT_EQ(status, HALVIK_DAQ_OK) << lastError();
    if (status != HALVIK_DAQ_OK) break;
    samples.insert(samples.end(), chunk.begin(), chunk.begin() + got);
  }
  return samples;
}

// The simulator runs its reader thread inside the DLL: proves the statically
// linked thread runtime works there.
TEST_F(DllTest, SimulatorStreamsThroughTheDll) {
  const Acquisition api(dll_);
  const auto openSimulator = HALVIK_BIND(dll_, halvik_daq_open_simulator);
  ASSERT_TRUE(api.complete() && openSimulator != nullptr);

  HalvikDaqHandle handle = nullptr;
  ASSERT_EQ(openSimulator(&handle), HALVIK_DAQ_OK) << lastError();
  const Session session(api.close, handle);
  const auto samples = acquire(api, handle, 1.0, lastError_);
  ASSERT_FALSE(samples.empty());
  for (const auto& s : samples) ASSERT_NE(s.flags & HALVIK_DAQ_FLAG_SIMULATED, 0u);
  HalvikDaqStats stats{};
  ASSERT_EQ(api.getStats(handle, &stats), HALVIK_DAQ_OK) << lastError();
  EXPECT_EQ(stats.samples_received, samples.size());
  EXPECT_EQ(stats.buffered, 0u);
}

const char* environment(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

// The real serial path: SerialTransport over a COM port, the connection
// handshake, identity and a few seconds of streaming with every sample kept.
TEST_F(OpenTest, InstrumentOnComPortStreamsWithoutLoss) {
  const char* port = environment("HALVIK_WINDOWS_TEST_PORT");
  if (port == nullptr) GTEST_SKIP() << "HALVIK_WINDOWS_TEST_PORT is not set: no instrument to open";
  const char* expectedSerial = environment("HALVIK_WINDOWS_TEST_SERIAL");
  const char* secondsText = environment("HALVIK_WINDOWS_TEST_SECONDS");
  const double seconds = secondsText != nullptr ? std::atof(secondsText) : 3.0;

  const Acquisition api(dll_);
  ASSERT_TRUE(api.complete());
  HalvikDaqHandle handle = nullptr;
  ASSERT_EQ(open_(port, &handle), HALVIK_DAQ_OK) << lastError();
  ASSERT_NE(handle, nullptr);
  const Session session(api.close, handle);

  HalvikDaqDeviceInfo info{};
  ASSERT_EQ(api.getInfo(handle, &info), HALVIK_DAQ_OK) << lastError();
  EXPECT_STREQ(info.resource, port);
  EXPECT_STREQ(info.model, "VX3600");
  EXPECT_STREQ(info.vendor, "HALVIK");
  if (expectedSerial != nullptr) {
    EXPECT_STREQ(info.serial, expectedSerial);
  }
  EXPECT_EQ(info.simulated, 0u);
  EXPECT_EQ(info.streaming, 0u);

  double rate = 0;
  ASSERT_EQ(api.getRate(handle, &rate), HALVIK_DAQ_OK) << lastError();
  ASSERT_GT(rate, 0.0);

  const auto samples = acquire(api, handle, seconds, lastError_);
  ASSERT_FALSE(samples.empty()) << "no sample arrived in " << seconds << " s";

  HalvikDaqStats stats{};
  ASSERT_EQ(api.getStats(handle, &stats), HALVIK_DAQ_OK) << lastError();
  EXPECT_EQ(stats.samples_received, samples.size());
  EXPECT_EQ(stats.samples_dropped, 0u);
  EXPECT_EQ(stats.samples_invalid, 0u);

  // No sample lost: the driver checks every packet's sequence (a gap ends the
  // read with an error, caught above, or marks a discontinuity), and the ring
  // overwrote nothing. Sample times follow the host clock and may be squeezed
  // when the host falls behind, never stretched beyond the clock-ratio window,
  // so samples missing without notice would show as too few for the span.
  std::size_t discontinuities = 0;
  std::size_t backwards = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if ((samples[i].flags & HALVIK_DAQ_FLAG_DISCONTINUITY) != 0) ++discontinuities;
    if (i > 0 && !(samples[i].time_s > samples[i - 1].time_s)) ++backwards;
    ASSERT_EQ(samples[i].flags & HALVIK_DAQ_FLAG_SIMULATED, 0u) << "sample " << i;
  }
  EXPECT_EQ(discontinuities, 0u);
  EXPECT_EQ(backwards, 0u);
  const double span = samples.back().time_s - samples.front().time_s;
  EXPECT_GE(static_cast<double>(samples.size()), 0.95 * span * rate) << "span " << span << " s at " << rate << " Hz";
  std::printf("streamed %zu samples spanning %.3f s at %g Hz from %s (%s %s, serial %s, firmware %u.%u.%u)\n",
              samples.size(), span, rate, port, info.vendor, info.model, info.serial, info.firmware_major,
              info.firmware_minor, info.firmware_patch);
}

}  // namespace
