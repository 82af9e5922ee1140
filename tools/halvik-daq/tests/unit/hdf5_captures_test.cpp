// The capture file: captures made one after the other and overlapping, while a reader holds the
// file open, read back with HDF5's own reader.
#include "hdf5_captures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace cli {
namespace {

namespace fs = std::filesystem;

// The name carries the process id, so test processes running at once get different files. The
// destructor removes the file even when an ASSERT ends the test early.
struct TempFile {
  fs::path path = fs::temp_directory_path() / ("halvik-captures-" + std::to_string(::getpid()) + ".h5");
  ~TempFile() { fs::remove(path); }
};

// Reading back.
std::vector<double> doubles(hid_t file, const std::string& name) {
  const h5::Handle d(H5Dopen2(file, name.c_str(), H5P_DEFAULT), H5Dclose, name);
  const h5::Handle space(H5Dget_space(d.get()), H5Sclose, name);
  std::vector<double> v(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space.get())));
  if (!v.empty()) h5::checkStatus(H5Dread(d.get(), H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()), name);
  return v;
}

// Reads the gap table through the memory type from gapMemoryType, which fills h5::GapRecord
// fields.
std::vector<h5::GapRecord> gapRows(hid_t file, const std::string& name) {
  const h5::Handle d(H5Dopen2(file, name.c_str(), H5P_DEFAULT), H5Dclose, name);
  const h5::Handle space(H5Dget_space(d.get()), H5Sclose, name);
  std::vector<h5::GapRecord> rows(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space.get())));
  const h5::Handle type = h5::gapMemoryType();
  if (!rows.empty()) h5::checkStatus(H5Dread(d.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, rows.data()), name);
  return rows;
}

template <typename T>
T attribute(hid_t file, const std::string& object, const std::string& name) {
  const h5::Handle a(H5Aopen_by_name(file, object.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose, name);
  T v{};
  // Only double, std::int64_t and std::uint64_t are handled; any other T is read as an unsigned
  // 64-bit value.
  const hid_t type = std::is_same_v<T, double> ? H5T_NATIVE_DOUBLE : std::is_same_v<T, std::int64_t> ? H5T_NATIVE_INT64
                                                                                                      : H5T_NATIVE_UINT64;
  h5::checkStatus(H5Aread(a.get(), type, &v), name);
  return v;
}

// n samples of one value from time t0 at the rate.
struct SampleRun {
  std::vector<double> times, values;
  std::vector<std::int32_t> raw;
  std::vector<std::uint32_t> flags;
  // Values climb by one per sample from `value` and raw holds the sample number. For a1 (400
  // samples from 10.0), the last value is 409 at index 399, which is the peak given in sumA.
  SampleRun(std::size_t n, double t0, double rate, double value) {
    for (std::size_t i = 0; i < n; ++i) {
      times.push_back(t0 + static_cast<double>(i) / rate);
      values.push_back(value + static_cast<double>(i));
      raw.push_back(static_cast<std::int32_t>(i));
      flags.push_back(0);
    }
  }
  SampleSlice slice() const { return {times, values, raw, flags}; }
};

// The arguments are the capture number, the source group's index, the run index and the trigger
// time. B's capture 2 later reads back source_run_index 9 from this.
CaptureOpening opening(std::uint64_t number, std::size_t source, std::uint64_t index, double time) {
  return {number, source, index, time, parseTriggerRule("value>=5,hysteresis=1")};
}

TEST(Hdf5Captures, CapturesOneAfterTheOtherAndOverlappingWhileAReaderHoldsTheFile) {
  TempFile tmp;
  // A is sampled at 1000 Hz and B at 100 Hz, so the same span of time gives them different sample
  // counts.
  const std::vector<RecordingGroup> groups = {{"A", 1000.0, "N", {}}, {"B", 100.0, "kN", {}}};
  Hdf5Captures file(tmp.path.string(), false, {{"recorder", std::string("halvik-daq record")}}, groups);
  // Nothing to write while no capture is under way: the file does not change.
  const auto before = fs::last_write_time(tmp.path);
  const auto size = fs::file_size(tmp.path);
  // The 5000 samples examined are reported before any capture exists. The file stays unchanged
  // here, but the figure still reaches A's samples_examined attribute after finish.
  file.writeStats(0, InstrumentStats{}, 5000);
  file.flush();
  EXPECT_EQ(fs::last_write_time(tmp.path), before);
  EXPECT_EQ(fs::file_size(tmp.path), size);

  // A reader has the file open from here on (the shared lock a reading process holds); making
  // captures must not need it closed.
  const int reader = ::open(tmp.path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  // A non-blocking shared lock must be granted, which shows the writer holds no exclusive lock
  // that would shut out a reader.
  ASSERT_EQ(::flock(reader, LOCK_SH | LOCK_NB), 0);

  // Capture 1 on both; A's part ends, B's is still open when capture 2 begins.
  file.openCapture(opening(1, 0, 1000, 1.0));
  file.startCapture(1, 0, {1000, 1.0, 100, 100, 300});
  // Starting at 0.9 s at 1000 Hz puts 100 samples before the 1.0 s trigger and 300 after it, 400
  // in all, matching preSamples and postSamples.
  const SampleRun a1(400, 0.9, 1000.0, 10.0);
  file.appendCapture(1, 0, a1.slice());
  const GapRow gapA{250, a1.times[250], 7, GapSource::kAcquisition};
  file.addCaptureGaps(1, 0, std::span(&gapA, 1));
  CaptureSummary sumA;
  sumA.preSamples = 100;
  sumA.postSamples = 300;
  sumA.complete = true;
  sumA.peak = Extreme{409.0, a1.times[399], 399};
  sumA.valley = Extreme{10.0, a1.times[0], 0};
  file.closeCapture(1, 0, sumA);
  // B's part needs 10 + 30 = 40 samples. 25 arrive now from 0.905 s, and the other 15 from 1.155 s
  // (0.905 + 25/100) arrive after capture 2 has opened.
  file.startCapture(1, 1, {7, 1.005, 10, 10, 30});
  const SampleRun b1(25, 0.905, 100.0, -3.0);
  file.appendCapture(1, 1, b1.slice());
  file.flush();

  // Capture 2 opens while B's part of capture 1 is still taking samples, so the two captures
  // overlap in B.
  file.openCapture(opening(2, 1, 9, 1.3));
  const SampleRun b1rest(15, 1.155, 100.0, 22.0);
  file.appendCapture(1, 1, b1rest.slice());
  // Index 30 counts within B's capture 1: 25 earlier samples plus position 5 of this run. Its
  // recorder source reads back as the number 2.
  const GapRow gapB{30, b1rest.times[5], 2, GapSource::kRecorder};
  file.addCaptureGaps(1, 1, std::span(&gapB, 1));
  CaptureSummary sumB;
  sumB.preSamples = 10;
  sumB.postSamples = 30;
  sumB.complete = true;
  file.closeCapture(1, 1, sumB);
  file.startCapture(2, 1, {9, 1.3, 10, 10, 30});
  // 12 samples from 1.2 s at 100 Hz give 10 before the 1.3 s trigger and 2 after. The cut summary
  // is left incomplete, so the root complete attribute reads 1 while captures reads 2.
  file.appendCapture(2, 1, SampleRun(12, 1.2, 100.0, 0.0).slice());
  CaptureSummary cut;
  cut.preSamples = 10;
  cut.postSamples = 2;
  file.closeCapture(2, 1, cut);
  // A never reached the second trigger's time: its part is empty, its index -1.
  file.closeCapture(2, 0, CaptureSummary{});
  // Finishing and closing come before HDF5 opens the file itself for reading.
  file.finish();
  file.close();
  ::close(reader);

  const h5::Handle f(H5Fopen(tmp.path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose, "read back");
  EXPECT_EQ(doubles(f.get(), "A/capture_0001/time_s"), a1.times);
  EXPECT_EQ(doubles(f.get(), "A/capture_0001/value"), a1.values);
  // B's capture 1 must hold both appends end to end, 40 values.
  std::vector<double> b = b1.values;
  b.insert(b.end(), b1rest.values.begin(), b1rest.values.end());
  EXPECT_EQ(doubles(f.get(), "B/capture_0001/value"), b);
  EXPECT_EQ(doubles(f.get(), "B/capture_0002/value").size(), 12u);
  EXPECT_TRUE(doubles(f.get(), "A/capture_0002/value").empty());

  const auto ga = gapRows(f.get(), "A/capture_0001/gaps");
  ASSERT_EQ(ga.size(), 1u);
  EXPECT_EQ(ga[0].index, 250u);
  EXPECT_EQ(ga[0].lost, 7u);
  const auto gb = gapRows(f.get(), "B/capture_0001/gaps");
  ASSERT_EQ(gb.size(), 1u);
  EXPECT_EQ(gb[0].index, 30u);
  EXPECT_EQ(gb[0].source, 2);

  EXPECT_EQ(attribute<std::int64_t>(f.get(), "A/capture_0001", "run_index"), 1000);
  EXPECT_EQ(attribute<std::uint64_t>(f.get(), "A/capture_0001", "post_samples"), 300u);
  EXPECT_EQ(attribute<double>(f.get(), "A/capture_0001", "peak"), 409.0);
  EXPECT_EQ(attribute<double>(f.get(), "A/capture_0001", "valley_time_s"), a1.times[0]);
  EXPECT_EQ(attribute<std::uint64_t>(f.get(), "B/capture_0002", "source_run_index"), 9u);
  EXPECT_EQ(attribute<std::int64_t>(f.get(), "A/capture_0002", "run_index"), -1);
  // The cut summary set no peak, so the peak attribute is NaN.
  EXPECT_TRUE(std::isnan(attribute<double>(f.get(), "B/capture_0002", "peak")));
  EXPECT_EQ(attribute<std::uint64_t>(f.get(), "/", "captures"), 2u);
  EXPECT_EQ(attribute<std::uint64_t>(f.get(), "/", "complete"), 1u);
  EXPECT_EQ(attribute<std::uint64_t>(f.get(), "A", "samples_examined"), 5000u);
  EXPECT_EQ(attribute<std::uint64_t>(f.get(), "A", "gaps"), 1u);
}

}  // namespace
}  // namespace cli
