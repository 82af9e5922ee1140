// The C interface frame: status mapping of core exceptions, per-thread last error, the common
// entry checks, and the functions that need no session.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "capi/entry.h"
#include "capi/rates.h"
#include "capi/session.h"
#include "core/units.h"
#include "halvik_daq.h"
#include "vx3600/driver/serial_rules.h"

namespace {

using halvik::capi::classifyException;
using halvik::capi::translateException;

// ---- Exception classification ---------------------------------------------------------------

struct ClassifyCase {
  // Shown as the gtest parameter name through PrintTo below.
  const char* label;
  std::function<void()> raise;
  HalvikDaqStatus expected;
};

// Lets gtest print the label instead of the raw bytes of the struct with its std::function.
void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.label; }

// Builds a case's thrower from an exception type and its what() text.
template <class E>
std::function<void()> raiser(const char* text) {
  return [text] { throw E(text); };
}

// The exception type decides first: invalid_argument gives INVALID_ARGUMENT, and other logic_error
// kinds give INVALID_STATE, whatever words the text holds. For other exceptions, the time-out
// words are checked before the busy words, so a text with both is a time-out. Matching is
// case-sensitive, so TIMEOUT and BUSY fall through to IO. Serial errors are busy whatever their
// errno, and anything else, empty text and bad_alloc included, is IO.
const ClassifyCase kClassifyCases[] = {
    // Type rules come before any word in the text.
    {"invalid_argument with time-out and busy words", raiser<std::invalid_argument>("timeout 超时 busy 占用"),
     HALVIK_DAQ_ERROR_INVALID_ARGUMENT},
    {"logic_error", raiser<std::logic_error>("not allowed"), HALVIK_DAQ_ERROR_INVALID_STATE},
    {"logic_error with time-out word", raiser<std::logic_error>("操作超时"), HALVIK_DAQ_ERROR_INVALID_STATE},
    {"out_of_range is a logic_error", raiser<std::out_of_range>("value outside calibration"),
     HALVIK_DAQ_ERROR_INVALID_STATE},
    {"domain_error is a logic_error", raiser<std::domain_error>("busy"), HALVIK_DAQ_ERROR_INVALID_STATE},
    // Words, in order, case-sensitive, anywhere in the text.
    {"Chinese time-out", raiser<std::runtime_error>("读取超时"), HALVIK_DAQ_ERROR_TIMEOUT},
    {"timeout", raiser<std::runtime_error>("read timeout on port"), HALVIK_DAQ_ERROR_TIMEOUT},
    {"Timeout", raiser<std::runtime_error>("Timeout"), HALVIK_DAQ_ERROR_TIMEOUT},
    {"TIMEOUT is not matched", raiser<std::runtime_error>("TIMEOUT"), HALVIK_DAQ_ERROR_IO},
    {"Chinese in use", raiser<std::runtime_error>("串口被占用"), HALVIK_DAQ_ERROR_BUSY},
    {"busy", raiser<std::runtime_error>("device busy"), HALVIK_DAQ_ERROR_BUSY},
    {"Busy", raiser<std::runtime_error>("Busy"), HALVIK_DAQ_ERROR_BUSY},
    {"BUSY is not matched", raiser<std::runtime_error>("BUSY"), HALVIK_DAQ_ERROR_IO},
    {"busy before timeout in the text still a time-out", raiser<std::runtime_error>("busy, then timeout"),
     HALVIK_DAQ_ERROR_TIMEOUT},
    {"driver reply time-out names both", raiser<std::runtime_error>("VX3600 应答超时，请检查 USB 连接或设备是否被占用"),
     HALVIK_DAQ_ERROR_TIMEOUT},
    {"serial port failure advice", raiser<std::runtime_error>(
         "无法打开串口 COM3（Windows 错误 5；请检查设备连接，并关闭占用串口的其他上位机）"),
     HALVIK_DAQ_ERROR_BUSY},
    // The driver's own texts, as the header describes them: every serial failure is busy, whatever
    // its system error; a refusal is IO whatever its code; the stall watchdog is IO.
    {"serial read failure of an unplugged port",
     [] { throw halvik::vx3600::posixSerialError(halvik::vx3600::kSerialReadFailed, EIO); }, HALVIK_DAQ_ERROR_BUSY},
    {"serial open of a port that does not exist",
     [] { throw halvik::vx3600::posixSerialError(halvik::vx3600::kSerialOpenFailed, ENOENT); }, HALVIK_DAQ_ERROR_BUSY},
    {"serial write that timed out",
     [] { throw halvik::vx3600::posixSerialError(halvik::vx3600::kSerialWriteFailed, ETIMEDOUT); },
     HALVIK_DAQ_ERROR_BUSY},
    {"device list that cannot be read",
     [] { throw halvik::vx3600::serialError(halvik::vx3600::kSerialEnumerateFailed, 5); }, HALVIK_DAQ_ERROR_BUSY},
    {"refusal with the instrument's busy code", raiser<std::runtime_error>("VX3600 拒绝命令 1，错误码 3"),
     HALVIK_DAQ_ERROR_IO},
    {"stall watchdog", raiser<std::runtime_error>("VX3600 连续 5 秒未收到有效采样"), HALVIK_DAQ_ERROR_IO},
    {"runtime_error without the words", raiser<std::runtime_error>("CRC mismatch"), HALVIK_DAQ_ERROR_IO},
    {"empty text", raiser<std::runtime_error>(""), HALVIK_DAQ_ERROR_IO},
    {"system_error is a runtime_error",
     [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread"); },
     HALVIK_DAQ_ERROR_IO},
    {"bad_alloc", [] { throw std::bad_alloc(); }, HALVIK_DAQ_ERROR_IO},
};

class ClassifyTest : public ::testing::TestWithParam<ClassifyCase> {};

// classifyException only returns the status. translateException returns the same status and also
// stores what() unchanged as the thread's last error. The error is cleared first so a stale text
// cannot satisfy the check.
TEST_P(ClassifyTest, MapsToStatusAndKeepsTextVerbatim) {
  const ClassifyCase& c = GetParam();
  try {
    c.raise();
    FAIL() << "case did not throw";
  } catch (const std::exception& e) {
    EXPECT_EQ(classifyException(e), c.expected);
    halvik::capi::clearLastError();
    EXPECT_EQ(translateException(e), c.expected);
    EXPECT_STREQ(halvik_daq_last_error(), e.what());
  }
}

// Runs the test above once per table row.
INSTANTIATE_TEST_SUITE_P(Rules, ClassifyTest, ::testing::ValuesIn(kClassifyCases));

// ---- Per-thread last error --------------------------------------------------------------------

HalvikDaqStatus failOnThisThread() { return halvik_daq_supported_rates(nullptr, 0, nullptr); }

// Any successful call empties the thread's last error; it is not kept until the next failure.
TEST(LastError, SuccessAfterFailureClearsIt) {
  ASSERT_EQ(failOnThisThread(), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  ASSERT_STRNE(halvik_daq_last_error(), "");
  std::uint32_t count = 0;
  ASSERT_EQ(halvik_daq_supported_rates(nullptr, 0, &count), HALVIK_DAQ_OK);
  EXPECT_STREQ(halvik_daq_last_error(), "");
}

// A thread that has never failed gets an empty string, never a null pointer.
TEST(LastError, IsEmptyNotNullOnAFreshThread) {
  bool nonNull = false;
  std::string text = "unset";
  std::thread([&] {
    const char* t = halvik_daq_last_error();
    nonNull = t != nullptr;
    if (t != nullptr) text = t;
  }).join();
  EXPECT_TRUE(nonNull);
  EXPECT_EQ(text, "");
}

// The promises order the steps: A fails, then B succeeds, then A reads its error. If the error
// were shared, B's success would have emptied A's text. Each wait gives up after kPatience, so a
// lost signal fails the test instead of hanging it.
TEST(LastError, FailureOnOneThreadDoesNotLeakToAnother) {
  // Promises, not a latch: the mingw runtime's latch can miss its wake-up and hang.
  constexpr auto kPatience = std::chrono::seconds(30);
  std::promise<void> aFailed;
  std::promise<void> bSucceeded;
  std::future<void> aHasFailed = aFailed.get_future();
  std::future<void> bHasSucceeded = bSucceeded.get_future();
  std::string seenByA;
  std::string seenByB;
  // Both start at values the threads must overwrite, so a thread that never ran makes the checks
  // below fail.
  HalvikDaqStatus statusA = HALVIK_DAQ_OK;
  HalvikDaqStatus statusB = HALVIK_DAQ_ERROR_UNKNOWN;

  std::thread a([&] {
    statusA = failOnThisThread();
    aFailed.set_value();
    EXPECT_EQ(bHasSucceeded.wait_for(kPatience), std::future_status::ready);
    seenByA = halvik_daq_last_error();
  });
  std::thread b([&] {
    EXPECT_EQ(aHasFailed.wait_for(kPatience), std::future_status::ready);
    std::uint32_t count = 0;
    statusB = halvik_daq_supported_rates(nullptr, 0, &count);
    seenByB = halvik_daq_last_error();
    bSucceeded.set_value();
  });
  a.join();
  b.join();

  EXPECT_EQ(statusA, HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(seenByA, "out_count must not be NULL");
  EXPECT_EQ(statusB, HALVIK_DAQ_OK);
  EXPECT_EQ(seenByB, "");
}

// ---- Rate table ---------------------------------------------------------------------------------

constexpr double kSentinel = -12345.0;
// The library-wide table, ascending and 15 entries long, unlike a session's own list.
const std::vector<double> kExpectedRates{2.5,  5,    10,   20,   50,    60,    100,  400,
                                         1200, 2400, 4800, 7200, 14400, 19200, 38400};

// A null array, with or without capacity, and an array with capacity 0 are all size queries. Each
// reports 15 and writes nothing, and each leaves the last error empty.
TEST(SupportedRates, SizeQueries) {
  struct Query {
    bool withArray;
    std::uint32_t capacity;
  };
  for (const Query q : {Query{false, 0}, Query{false, 15}, Query{true, 0}}) {
    std::array<double, 4> buffer;
    buffer.fill(kSentinel);
    std::uint32_t count = 0;
    EXPECT_EQ(halvik_daq_supported_rates(q.withArray ? buffer.data() : nullptr, q.capacity, &count), HALVIK_DAQ_OK);
    EXPECT_EQ(count, 15u);
    EXPECT_STREQ(halvik_daq_last_error(), "");
    for (double v : buffer) EXPECT_EQ(v, kSentinel) << "a size query must not write";
  }
}

// Exactly capacity entries are copied, up to 15. Any capacity below 15 is also reported as
// BUFFER_TOO_SMALL with the full count. The two extra sentinel slots catch a write past capacity;
// with capacity 20, slots 15 and up stay untouched.
TEST(SupportedRates, CopiesUpToCapacity) {
  struct Case {
    std::uint32_t capacity;
    HalvikDaqStatus status;
    const char* message;
  };
  const Case cases[] = {
      {1, HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL, "Rate buffer holds fewer than 15 entries"},
      {4, HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL, "Rate buffer holds fewer than 15 entries"},
      {14, HALVIK_DAQ_ERROR_BUFFER_TOO_SMALL, "Rate buffer holds fewer than 15 entries"},
      {15, HALVIK_DAQ_OK, ""},
      {20, HALVIK_DAQ_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    std::vector<double> buffer(c.capacity + 2, kSentinel);
    std::uint32_t count = 0;
    EXPECT_EQ(halvik_daq_supported_rates(buffer.data(), c.capacity, &count), c.status);
    EXPECT_STREQ(halvik_daq_last_error(), c.message);
    EXPECT_EQ(count, 15u);
    const std::size_t written = std::min<std::size_t>(c.capacity, 15);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      if (i < written)
        EXPECT_EQ(buffer[i], kExpectedRates[i]) << "index " << i;
      else
        EXPECT_EQ(buffer[i], kSentinel) << "written past the copied entries at " << i;
    }
  }
}

// out_count is checked before any copying, so a full-size buffer stays untouched.
TEST(SupportedRates, NullCountIsRefusedEvenWithAnArray) {
  std::array<double, 15> buffer;
  buffer.fill(kSentinel);
  EXPECT_EQ(halvik_daq_supported_rates(buffer.data(), 15, nullptr), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(halvik_daq_last_error(), "out_count must not be NULL");
  EXPECT_EQ(buffer[0], kSentinel);
}

// The C export and the internal table hold the same values in the same order.
TEST(SupportedRates, SharedTableMatchesTheExportedOne) {
  EXPECT_EQ(std::vector<double>(halvik::capi::kSupportedRatesHz.begin(), halvik::capi::kSupportedRatesHz.end()),
            kExpectedRates);
}

// ---- Library frame -----------------------------------------------------------------------------

TEST(LibraryFrame, Versions) {
  // The ABI number is both the fixed 1 and the header constant, so a change to one without the
  // other shows here.
  EXPECT_STREQ(halvik_daq_sdk_version(), HALVIK_PROJECT_VERSION);
  EXPECT_EQ(halvik_daq_abi_version(), 1u);
  EXPECT_EQ(halvik_daq_abi_version(), HALVIK_DAQ_ABI_VERSION);
}

// Codes without a unit, such as 59, 200 and 255, give an empty string, never null.
TEST(UnitSymbol, KnownAndMissingCodes) {
  struct Case {
    int code;
    const char* symbol;
  };
  const Case cases[] = {{0, "K"},   {4, "N"},     {7, "m/s2"}, {50, "mN"}, {51, "Ω"},
                        {57, "count"}, {58, "°C"}, {59, ""},    {200, ""}, {255, ""}};
  for (const Case& c : cases) {
    const char* s = halvik_daq_unit_symbol(static_cast<std::uint8_t>(c.code));
    ASSERT_NE(s, nullptr) << c.code;
    EXPECT_STREQ(s, c.symbol) << c.code;
  }
}

// Every one of the 256 codes matches the catalogue. Comparing whole std::strings catches a symbol
// that runs past its view or stops short of it.
TEST(UnitSymbol, EveryCatalogueSymbolIsReturnedWhole) {
  // The exported pointer is the catalogue's view: it must end exactly where the view ends.
  for (int code = 0; code < 256; ++code) {
    const halvik::SensorUnit* unit = halvik::nameplateUnit(static_cast<std::uint8_t>(code));
    const char* s = halvik_daq_unit_symbol(static_cast<std::uint8_t>(code));
    ASSERT_NE(s, nullptr);
    if (unit == nullptr)
      EXPECT_STREQ(s, "") << code;
    else
      EXPECT_EQ(std::string(s), std::string(unit->symbol)) << code;
  }
}

// None of these calls touch the thread's last error, which still holds the earlier failure.
TEST(UnitSymbol, LeavesTheLastErrorAlone) {
  ASSERT_EQ(failOnThisThread(), HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  halvik_daq_unit_symbol(4);
  halvik_daq_unit_symbol(99);
  halvik_daq_sdk_version();
  halvik_daq_abi_version();
  EXPECT_STREQ(halvik_daq_last_error(), "out_count must not be NULL");
}

// ---- Common entry checks -------------------------------------------------------------------------

struct FakeSession {
  // Stands in for a session: sessionEntry only needs hasSource(), and bodyRuns counts how often
  // the body ran.
  bool withSource = true;
  int bodyRuns = 0;
  bool hasSource() const noexcept { return withSource; }
};

class EntryTest : public ::testing::Test {
 protected:
  // Every test starts with a stale error, so a passing test shows the entry replaced or cleared
  // it.
  void SetUp() override { halvik::capi::setError(HALVIK_DAQ_ERROR_IO, "stale text from an earlier call"); }
  FakeSession session;
  int output = 0;
};

// The null handle is reported even though both listed outputs are null too, and the body never
// runs.
TEST_F(EntryTest, NullHandleIsRefusedBeforeNullOutputs) {
  FakeSession* none = nullptr;
  bool ran = false;
  const HalvikDaqStatus st = halvik::capi::sessionEntry(none, {{nullptr, "out_info"}, {nullptr, "out_count"}},
                                                        [&](FakeSession&) {
                                                          ran = true;
                                                          return HALVIK_DAQ_OK;
                                                        });
  EXPECT_EQ(st, HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(halvik_daq_last_error(), "Invalid or null HalvikDaqHandle");
  EXPECT_FALSE(ran);
}

// A session without a source is refused with the same text as a null handle.
TEST_F(EntryTest, SessionWithoutSourceIsAnInvalidHandle) {
  session.withSource = false;
  const HalvikDaqStatus st = halvik::capi::sessionEntry(&session, [](FakeSession& s) {
    ++s.bodyRuns;
    return HALVIK_DAQ_OK;
  });
  EXPECT_EQ(st, HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(halvik_daq_last_error(), "Invalid or null HalvikDaqHandle");
  EXPECT_EQ(session.bodyRuns, 0);
}

// Outputs are checked in list order. out_stats is set, so the first null, out_mode, is the one
// named.
TEST_F(EntryTest, FirstNullOutputIsNamed) {
  const HalvikDaqStatus st =
      halvik::capi::sessionEntry(&session, {{&output, "out_stats"}, {nullptr, "out_mode"}, {nullptr, "out_teds"}},
                                 [](FakeSession& s) {
                                   ++s.bodyRuns;
                                   return HALVIK_DAQ_OK;
                                 });
  EXPECT_EQ(st, HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(halvik_daq_last_error(), "out_mode must not be NULL");
  EXPECT_EQ(session.bodyRuns, 0);
}

// On success the stale error from SetUp is cleared.
TEST_F(EntryTest, SuccessRunsTheBodyOnceAndClearsTheLastError) {
  const HalvikDaqStatus st = halvik::capi::sessionEntry(&session, {{&output, "out_info"}}, [](FakeSession& s) {
    ++s.bodyRuns;
    return HALVIK_DAQ_OK;
  });
  EXPECT_EQ(st, HALVIK_DAQ_OK);
  EXPECT_EQ(session.bodyRuns, 1);
  EXPECT_STREQ(halvik_daq_last_error(), "");
}

// A status and text set by the body are returned as they are, not overwritten by the entry.
TEST_F(EntryTest, BodyStatusAndTextPassThrough) {
  const HalvikDaqStatus st = halvik::capi::sessionEntry(&session, [](FakeSession&) {
    return halvik::capi::setError(HALVIK_DAQ_ERROR_INVALID_STATE, "Stop acquisition before reading TEDS");
  });
  EXPECT_EQ(st, HALVIK_DAQ_ERROR_INVALID_STATE);
  EXPECT_STREQ(halvik_daq_last_error(), "Stop acquisition before reading TEDS");
}

// Exceptions thrown by the body follow the same classification as the table above: this text holds
// a time-out word, so it becomes TIMEOUT.
TEST_F(EntryTest, StandardExceptionFromTheBodyIsTranslated) {
  const HalvikDaqStatus st = halvik::capi::sessionEntry(&session, [](FakeSession&) -> HalvikDaqStatus {
    throw std::runtime_error("VX3600 应答超时，请检查 USB 连接或设备是否被占用");
  });
  EXPECT_EQ(st, HALVIK_DAQ_ERROR_TIMEOUT);
  EXPECT_STREQ(halvik_daq_last_error(), "VX3600 应答超时，请检查 USB 连接或设备是否被占用");
}

// A throw of something that is not a std::exception gives UNKNOWN. libraryEntry stores the text it
// was given. sessionEntry, given none, stores kUnknownErrorMessage, which is never empty.
TEST_F(EntryTest, NonStandardExceptionGivesUnknownWithTheEntryText) {
  const HalvikDaqStatus named = halvik::capi::libraryEntry(
      []() -> HalvikDaqStatus { throw 42; }, "Unknown error opening VX3600 simulator");
  EXPECT_EQ(named, HALVIK_DAQ_ERROR_UNKNOWN);
  EXPECT_STREQ(halvik_daq_last_error(), "Unknown error opening VX3600 simulator");

  const HalvikDaqStatus unnamed =
      halvik::capi::sessionEntry(&session, [](FakeSession&) -> HalvikDaqStatus { throw "not an exception"; });
  EXPECT_EQ(unnamed, HALVIK_DAQ_ERROR_UNKNOWN);
  EXPECT_STREQ(halvik_daq_last_error(), halvik::capi::kUnknownErrorMessage);
  EXPECT_STRNE(halvik_daq_last_error(), "");
}

// A null output stops libraryEntry before the body. Once the output is present, the body runs and
// the error is cleared, so runs counts 1.
TEST_F(EntryTest, LibraryEntryChecksOutputsThenRunsTheBody) {
  int runs = 0;
  EXPECT_EQ(halvik::capi::libraryEntry({{nullptr, "out_handle"}},
                                       [&] {
                                         ++runs;
                                         return HALVIK_DAQ_OK;
                                       }),
            HALVIK_DAQ_ERROR_INVALID_ARGUMENT);
  EXPECT_STREQ(halvik_daq_last_error(), "out_handle must not be NULL");
  EXPECT_EQ(halvik::capi::libraryEntry({{&output, "out_handle"}},
                                       [&] {
                                         ++runs;
                                         return HALVIK_DAQ_OK;
                                       }),
            HALVIK_DAQ_OK);
  EXPECT_STREQ(halvik_daq_last_error(), "");
  EXPECT_EQ(runs, 1);
}

// Every exported function that takes a handle, called with the given handle and null outputs.
struct HandleCall {
  // Label for failure messages and the call under test.
  const char* name;
  std::function<HalvikDaqStatus(HalvikDaqHandle)> call;
};

// Each exported function that takes a handle, with every output pointer null, so only the handle
// check can decide the result.
const HandleCall kHandleCalls[] = {
    {"get_info", [](HalvikDaqHandle h) { return halvik_daq_get_info(h, nullptr); }},
    {"get_sample_rate", [](HalvikDaqHandle h) { return halvik_daq_get_sample_rate(h, nullptr); }},
    {"set_sample_rate", [](HalvikDaqHandle h) { return halvik_daq_set_sample_rate(h, 4800.0); }},
    {"get_supported_rates", [](HalvikDaqHandle h) { return halvik_daq_get_supported_rates(h, nullptr, 0, nullptr); }},
    {"get_excitation_preheat", [](HalvikDaqHandle h) { return halvik_daq_get_excitation_preheat(h, nullptr); }},
    {"set_excitation_preheat", [](HalvikDaqHandle h) { return halvik_daq_set_excitation_preheat(h, 1); }},
    {"get_sensor", [](HalvikDaqHandle h) { return halvik_daq_get_sensor(h, nullptr); }},
    {"set_sensor", [](HalvikDaqHandle h) { return halvik_daq_set_sensor(h, nullptr); }},
    {"get_scaling_mode", [](HalvikDaqHandle h) { return halvik_daq_get_scaling_mode(h, nullptr); }},
    {"set_scaling_mode", [](HalvikDaqHandle h) { return halvik_daq_set_scaling_mode(h, HALVIK_DAQ_SCALING_RAW); }},
    {"read_teds", [](HalvikDaqHandle h) { return halvik_daq_read_teds(h, nullptr); }},
    {"apply_teds", [](HalvikDaqHandle h) { return halvik_daq_apply_teds(h); }},
    {"start", [](HalvikDaqHandle h) { return halvik_daq_start(h); }},
    {"stop", [](HalvikDaqHandle h) { return halvik_daq_stop(h); }},
    {"get_stats", [](HalvikDaqHandle h) { return halvik_daq_get_stats(h, nullptr); }},
    {"read", [](HalvikDaqHandle h) { return halvik_daq_read(h, nullptr, 8, nullptr, 0); }},
    {"read_arrays",
     [](HalvikDaqHandle h) { return halvik_daq_read_arrays(h, nullptr, nullptr, nullptr, nullptr, 8, nullptr, 0); }},
    {"read_latest", [](HalvikDaqHandle h) { return halvik_daq_read_latest(h, nullptr, 0); }},
    {"tare", [](HalvikDaqHandle h) { return halvik_daq_tare(h, 0.0, nullptr); }},
    {"set_tare_offset", [](HalvikDaqHandle h) { return halvik_daq_set_tare_offset(h, 1.0); }},
    {"clear_tare", [](HalvikDaqHandle h) { return halvik_daq_clear_tare(h); }},
};

// Each function reports the null handle before its null outputs, replacing the stale text.
TEST(HandleCheck, NullHandleIsReportedBeforeNullOutputs) {
  for (const HandleCall& c : kHandleCalls) {
    halvik::capi::setError(HALVIK_DAQ_ERROR_IO, "stale");
    EXPECT_EQ(c.call(nullptr), HALVIK_DAQ_ERROR_INVALID_ARGUMENT) << c.name;
    EXPECT_STREQ(halvik_daq_last_error(), "Invalid or null HalvikDaqHandle") << c.name;
  }
}

// A default-constructed session has no source, and every function treats it like a null handle.
TEST(HandleCheck, SessionWithoutSourceIsRefused) {
  HalvikDaqSession empty;
  for (const HandleCall& c : kHandleCalls) {
    EXPECT_EQ(c.call(&empty), HALVIK_DAQ_ERROR_INVALID_ARGUMENT) << c.name;
    EXPECT_STREQ(halvik_daq_last_error(), "Invalid or null HalvikDaqHandle") << c.name;
  }
}

// Closing a null handle leaves an earlier error in place.
TEST(HandleCheck, CloseOfNullHandleKeepsTheLastError) {
  halvik::capi::setError(HALVIK_DAQ_ERROR_TIMEOUT, "earlier failure");
  halvik_daq_close(nullptr);
  EXPECT_STREQ(halvik_daq_last_error(), "earlier failure");
}

// ---- Output helpers -------------------------------------------------------------------------------

TEST(CopyTextField, TruncatesTerminatesAndZeroFills) {
  // The field holds 8 bytes, so at most 7 bytes of text plus a terminator, and zeros fill the
  // rest. A UTF-8 character that would cross the limit is left out whole. For example, "12345°C"
  // is 5 + 2 = 7 bytes and fits, while in "12超时" the second 3-byte character would end at byte 8
  // and is dropped.
  struct Case {
    std::string text;
    std::string stored;
  };
  const Case cases[] = {
      {"", ""},
      {"COM3", "COM3"},
      {"1234567", "1234567"},       // exactly width - 1
      {"12345678", "1234567"},      // width: one byte cut
      {"123456789ABC", "1234567"},  // longer
      {"12345°C", "12345°"},        // "°" (2 bytes) ends at byte 7: fits
      {"123456°C", "123456"},       // "°" would be cut in half: left out whole
      {"1超时", "1超时"},           // 7 bytes, fits
      {"12超时", "12超"},           // the second character would be cut
  };
  for (const Case& c : cases) {
    char field[8];
    std::memset(field, 'x', sizeof field);
    halvik::capi::copyTextField(field, c.text);
    EXPECT_EQ(std::string(field), c.stored) << c.text;
    for (std::size_t i = c.stored.size(); i < sizeof field; ++i) EXPECT_EQ(field[i], '\0') << c.text << " at " << i;
  }
}

// resource holds 128 bytes, so a 300-byte name keeps 127 bytes and a terminator. The 0xAB fill
// shows the terminator was actually written.
TEST(CopyTextField, LongPortNameKeeps127Bytes) {
  HalvikDaqDeviceInfo info;
  std::memset(&info, 0xAB, sizeof info);
  const std::string port(300, 'p');
  halvik::capi::copyTextField(info.resource, port);
  EXPECT_EQ(std::strlen(info.resource), 127u);
  EXPECT_EQ(info.resource[127], '\0');
}

}  // namespace
