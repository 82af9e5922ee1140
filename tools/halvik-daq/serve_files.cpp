/*
 * Names new recording files and makes the factory that opens them. recordingPath picks a free name
 * from the UTC time. hdf5SinkFactory returns a closure that, when called, writes to that path
 * through Hdf5LiveSink, a ClosableSink over an HDF5 recording with a single group.
 */
#include "serve_files.h"

#include <string>
#include <memory>
#include <optional>
#include <utility>

#include "hdf5_recording.h"
#include "recording_metadata.h"

namespace cli {
namespace {

class Hdf5LiveSink final : public ClosableSink {
 public:
  // The one group is passed as a one-element span.
  Hdf5LiveSink(const std::string& path, const std::vector<Attribute>& fileAttributes, const RecordingGroup& group)
      : file_(path, false, fileAttributes, std::span<const RecordingGroup>(&group, 1)) {}

  void append(const SampleBatch& batch) override { file_.append(batch); }
  void addGaps(std::size_t instrument, std::span<const GapRow> gaps) override { file_.addGaps(instrument, gaps); }
  void writeStats(std::size_t instrument, const InstrumentStats& stats) override {
    file_.writeStats(instrument, stats);
  }
  void flush() override { file_.flush(); }
  void finish() override { file_.finish(); }
  void close() override { file_.close(); }

 private:
  Hdf5Recording file_;
};

}  // namespace

std::filesystem::path recordingPath(const std::filesystem::path& dir, const std::string& group,
                                    std::chrono::system_clock::time_point utc,
                                    const std::function<bool(const std::filesystem::path&)>& taken) {
  // "2026-03-04T05:06:07.123Z" as "20260304T050607Z": no characters that some file systems refuse.
  std::string stamp = utcTimestamp(utc);
  // Drops the '.' and the three fraction digits, so the timestamp must contain a '.'.
  stamp.erase(stamp.find('.'), 4);
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  const std::string base = group + "_" + stamp;
  std::filesystem::path path = dir / (base + ".h5");
  // Suffixes count up from 2 until taken reports a free name.
  for (int n = 2; taken(path); ++n) path = dir / (base + "_" + std::to_string(n) + ".h5");
  return path;
}

LiveRecording::SinkFactory hdf5SinkFactory(std::filesystem::path path, std::vector<Attribute> fileAttributes,
                                           RecordingGroup group) {
  // Captures by move; the file is opened only when the closure runs, and each call makes a new
  // sink.
  return [path = std::move(path), attributes = std::move(fileAttributes), group = std::move(group)] {
    return std::unique_ptr<ClosableSink>(std::make_unique<Hdf5LiveSink>(path.string(), attributes, group));
  };
}

}  // namespace cli
