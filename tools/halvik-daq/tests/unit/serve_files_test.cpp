// Where the page's recordings go, and what the page is sent.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <set>
#include <string>

#include "serve_files.h"
#include "serve_frames.h"

namespace cli {
namespace {

// recordingPath builds "<dir>/<name>_<UTC time, compact>Z.h5". While the taken callback reports a
// path as used, it adds "_2", "_3" and so on.
TEST(ServeFiles, RecordingsAreNamedByTheToolAndNeverReplaceAFile) {
  // 2026-03-04 05:06:07 UTC
  const auto utc = std::chrono::system_clock::time_point(std::chrono::seconds(1772600767));
  std::set<std::string> existing;
  // taken looks paths up in the set, so the test decides which names count as used without
  // touching the disk.
  auto taken = [&](const std::filesystem::path& p) { return existing.count(p.string()) != 0; };
  const std::filesystem::path a = recordingPath("/data", "HV36A0042", utc, taken);
  EXPECT_EQ(a.string(), "/data/HV36A0042_20260304T050607Z.h5");
  existing.insert(a.string());
  const std::filesystem::path b = recordingPath("/data", "HV36A0042", utc, taken);
  EXPECT_EQ(b.string(), "/data/HV36A0042_20260304T050607Z_2.h5");
  existing.insert(b.string());
  EXPECT_EQ(recordingPath("/data", "HV36A0042", utc, taken).string(), "/data/HV36A0042_20260304T050607Z_3.h5");
}

// stateFrame writes JSON. Quotes and newlines are escaped, non-ASCII text is kept as it is, NaN
// and an empty valley become null, and whole numbers lose their decimal point (38400, -1, 2).
TEST(ServeFrames, NumbersThatAreNotFiniteAndTextsThatNeedEscapes) {
  InstrumentView v;
  v.name = "SIM-0001";
  v.label = "a \"quoted\"\nlabel";
  v.unit = "N";
  v.rates = {2.5, 38400};
  v.state = "failed";
  v.failedAction = "reading samples";
  v.statusName = "HALVIK_DAQ_ERROR_BUSY";
  v.failureStatus = -5;
  v.failureText = "VX3600 串口读取失败";
  v.failureMeaning = "the device went away";
  v.figures.latest = std::nan("");
  v.figures.peak = 1.5;
  // Each plot column is written as a JSON array in the order of its initializer.
  v.columns = {{7, 0.25, -1.0, 2.0}};
  const std::string f = stateFrame(std::span<const InstrumentView>(&v, 1), "/data");
  EXPECT_NE(f.find(R"("label":"a \"quoted\"\nlabel")"), std::string::npos) << f;
  EXPECT_NE(f.find(R"("rates":[2.5,38400])"), std::string::npos) << f;
  EXPECT_NE(f.find(R"("value":null)"), std::string::npos) << f;
  EXPECT_NE(f.find(R"("peak":1.5,"valley":null)"), std::string::npos) << f;
  EXPECT_NE(f.find(R"("failure":{"action":"reading samples","status":"HALVIK_DAQ_ERROR_BUSY","code":-5,)"
                   R"("text":"VX3600 串口读取失败","meaning":"the device went away"})"),
            std::string::npos)
      << f;
  EXPECT_NE(f.find(R"("columns":[[7,0.25,-1,2]])"), std::string::npos) << f;
  // "recording" is null because no recording was started for this view.
  EXPECT_NE(f.find(R"("recording":null)"), std::string::npos) << f;

  // Only the state changes: with the failure fields still set, "failure" is null unless the state
  // is "failed".
  v.state = "running";
  const std::string running = stateFrame(std::span<const InstrumentView>(&v, 1), "/data");
  EXPECT_NE(running.find(R"("failure":null)"), std::string::npos) << running;

  // A reply carries type, id, ok and text, in that order.
  EXPECT_EQ(replyFrame(12, false, "no such instrument"),
            R"({"type":"reply","id":12,"ok":false,"text":"no such instrument"})");
}

}  // namespace
}  // namespace cli
