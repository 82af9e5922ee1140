// The HDF5 file of `halvik-daq record`. Layout:
//   /                       attributes: start_utc, start_unix_time_s, sdk_version, recorder,
//                           instruments (group names in order), complete (0 until the end)
//   /<serial>/time_s        float64, seconds from the common start (attribute unit "s")
//   /<serial>/value         float64, in the instrument's unit (attribute unit)
//   /<serial>/raw           int32, the converter's reading
//   /<serial>/flags         uint32, HALVIK_DAQ_FLAG_* bits
//   /<serial>/gaps          {index uint64, time_s float64, lost uint64, source uint8}: where
//                           samples were lost (source 1 acquisition, 2 recorder)
//   /<serial>               attributes: the instrument's description, the start, the statistics
// The sample datasets are chunked, extendable and compressed (shuffle + deflate). The file is
// created in the latest format and switched to single-writer/multiple-reader mode once every
// object and attribute exists: from then on readers may open it at any time, each flush makes
// the samples so far durable, and a killed recorder leaves a valid file. Only numeric attributes
// (statistics, `complete`) are rewritten afterwards, as that mode allows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "hdf5_handles.h"
#include "hdf5_objects.h"
#include "recording_attributes.h"
#include "recording_sink.h"

namespace cli {

struct RecordingGroup {
  std::string name;
  double sampleRateHz = 0.0;
  std::string unit;
  std::vector<Attribute> attributes;
};

class Hdf5Recording final : public RecordingSink {
 public:
  // Creates the file; an existing one is replaced only when `replace` is set. Throws h5::Error
  // with HDF5's text when it cannot.
  Hdf5Recording(const std::string& path, bool replace, const std::vector<Attribute>& fileAttributes,
                std::span<const RecordingGroup> groups);
  ~Hdf5Recording() override;

  void append(const SampleBatch& batch) override;
  void addGaps(std::size_t instrument, std::span<const GapRow> gaps) override;
  void writeStats(std::size_t instrument, const InstrumentStats& stats) override;
  void flush() override;
  void finish() override;
  // Closes the file, reporting a failure of the last writes.
  void close();

 private:
  struct Group {
    h5::Handle group;
    h5::SampleDatasets data;
    std::uint64_t stored = 0;  // samples in the datasets
    std::uint64_t gapRows = 0;
    std::uint64_t chunk = 0;
    std::uint64_t holdLimit = 0;   // a partial chunk up to this size waits for the rest of it
    std::uint64_t stageLimit = 0;  // staged samples that trigger a write before the next flush
    SampleBatch staged;            // appended, not yet written
    std::vector<GapRow> stagedGaps;
    std::optional<InstrumentStats> stats;  // the latest, written with the next flush
  };

  void createGroup(const RecordingGroup& layout, std::size_t index);
  // Writes what is staged; a partial last chunk stays staged unless `everything` (see flush()).
  void writeStaged(Group& g, bool everything);
  void writeGroupStats(Group& g);

  std::string path_;
  h5::Handle file_;
  h5::Handle gapMemoryType_;
  std::vector<Group> groups_;
};

}  // namespace cli
