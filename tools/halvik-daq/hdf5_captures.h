// The HDF5 file of `halvik-daq record --trigger`: only captures are stored. Layout:
//   /                             attributes as in a plain recording (start_utc, instruments, ...,
//                                 complete), plus pre_s, post_s, captures_requested (0: no limit)
//                                 and captures (how many the file holds)
//   /<serial>                     the instrument's description and statistics as in a plain
//                                 recording (samples_written: its samples in captures), plus
//                                 trigger (its rule, or "none"), samples_examined and captures
//   /<serial>/capture_0001 ...    one group per capture: time_s, value, raw, flags and gaps as in
//                                 a plain recording (gap indices count from the capture's first
//                                 sample), and the attributes
//       capture                   its number, in the order of the trigger times
//       trigger_source            the group of the instrument whose crossing started it
//       trigger_rule, direction, level, hysteresis   that instrument's rule
//       source_run_index          the trigger sample's index in the source's run
//       run_index                 this instrument's trigger sample: its index in the run (the
//                                 samples the recorder read), -1 when the run ended before it
//       trigger_time_s            its time
//       pre_samples, post_samples the samples before it and from it on: the trigger sample is
//                                 time_s[pre_samples] (what Python calls its trigger_index)
//       pre_samples_requested, post_samples_requested   round(pre_s × rate), round(post_s × rate)
//       complete                  1 when the post window is full (0: the run ended inside it)
//       peak, peak_time_s, valley, valley_time_s        the largest and smallest valid values
//                                 (NaN without one)
// Like a plain recording the file is in single-writer/multiple-reader mode, so a killed
// recorder leaves a valid file with the captures written so far. Making a capture's groups
// needs that mode left: the file is closed and opened again around it (a few milliseconds).
// While no capture is under way nothing is written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "capture_sink.h"
#include "hdf5_objects.h"
#include "hdf5_recording.h"

namespace cli {

class Hdf5Captures final : public CaptureStore {
 public:
  // Creates the file; an existing one is replaced only when `replace` is set. `groups` hold
  // each instrument's attributes (the caller adds its trigger). Throws h5::Error.
  Hdf5Captures(const std::string& path, bool replace, const std::vector<Attribute>& fileAttributes,
               std::span<const RecordingGroup> groups);
  ~Hdf5Captures() override;

  void openCapture(const CaptureOpening& opening) override;
  void startCapture(std::uint64_t number, std::size_t instrument, const CaptureStart& start) override;
  void appendCapture(std::uint64_t number, std::size_t instrument, const SampleSlice& samples) override;
  void addCaptureGaps(std::uint64_t number, std::size_t instrument, std::span<const GapRow> rows) override;
  void closeCapture(std::uint64_t number, std::size_t instrument, const CaptureSummary& summary) override;
  void writeStats(std::size_t instrument, const InstrumentStats& stats, std::uint64_t examined) override;
  void flush() override;
  void finish() override;
  // Closes the file, reporting a failure of the last writes.
  void close();

  // "capture_0001": the group name of a capture.
  static std::string captureName(std::uint64_t number);

 private:
  struct Instrument {
    std::string name;
    std::string unit;
    std::uint64_t chunk = 0;
    h5::Handle group;
    std::optional<InstrumentStats> stats;
    std::uint64_t examined = 0;
    std::uint64_t captures = 0;
    std::uint64_t gapRows = 0;  // in all its captures
  };
  // One instrument's part of a capture while it is open.
  struct Part {
    h5::Handle group;
    h5::SampleDatasets data;
    std::uint64_t stored = 0;
    std::uint64_t gapRows = 0;
    SampleBatch staged;
    std::vector<GapRow> stagedGaps;
  };
  using PartKey = std::pair<std::uint64_t, std::size_t>;  // capture number, instrument

  void openFile(bool swmr);
  void closeObjects();
  void createCapture(const CaptureOpening& opening);
  Part& part(std::uint64_t number, std::size_t instrument);
  // Writes what is staged, a partial last chunk only with `everything`.
  void writeStaged(Part& p, std::uint64_t chunk, bool everything);
  void writeStats();

  std::string path_;
  h5::Handle file_;
  h5::Handle gapMemoryType_;
  std::vector<Instrument> instruments_;
  std::map<PartKey, Part> parts_;
  std::uint64_t captures_ = 0;
  bool dirty_ = false;  // something to write at the next flush
};

}  // namespace cli
