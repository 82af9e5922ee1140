#include "serve_files.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "hdf5_recording.h"

namespace cli {
namespace {

class Hdf5LiveSink final : public ClosableSink {
 public:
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
  using namespace std::chrono;
  const auto s = floor<seconds>(utc);
  const auto day = floor<days>(s);
  const year_month_day date{day};
  const hh_mm_ss time{s - day};
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  const std::string base = group + "_" + stamp;
  std::filesystem::path path = dir / (base + ".h5");
  for (int n = 2; taken(path); ++n) path = dir / (base + "_" + std::to_string(n) + ".h5");
  return path;
}

LiveRecording::SinkFactory hdf5SinkFactory(std::filesystem::path path, std::vector<Attribute> fileAttributes,
                                           RecordingGroup group) {
  return [path = std::move(path), attributes = std::move(fileAttributes), group = std::move(group)] {
    return std::unique_ptr<ClosableSink>(std::make_unique<Hdf5LiveSink>(path.string(), attributes, group));
  };
}

}  // namespace cli
