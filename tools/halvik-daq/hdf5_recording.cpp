#include "hdf5_recording.h"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace cli {
namespace {

// Samples a group stages before writing them even if no flush is due.
constexpr std::uint64_t kMinStageLimit = 65536;

}  // namespace

Hdf5Recording::Hdf5Recording(const std::string& path, bool replace, const std::vector<Attribute>& fileAttributes,
                             std::span<const RecordingGroup> groups)
    : path_(path) {
  const std::string what = "creating \"" + path + "\"";
  file_ = h5::createFile(path, replace);
  gapMemoryType_ = h5::gapMemoryType();

  std::vector<Attribute> rootAttributes = fileAttributes;
  rootAttributes.push_back({"complete", false});
  h5::createAttributes(file_.get(), rootAttributes);
  for (std::size_t i = 0; i < groups.size(); ++i) createGroup(groups[i], i);

  // Everything exists and no attribute is open: readers may come from here on.
  h5::checkStatus(H5Fstart_swmr_write(file_.get()), what + " (switching to single-writer mode)");
}

Hdf5Recording::~Hdf5Recording() = default;

void Hdf5Recording::createGroup(const RecordingGroup& layout, std::size_t index) {
  Group g;
  const std::string what = "group \"" + layout.name + "\"";
  g.group =
      h5::Handle(H5Gcreate2(file_.get(), layout.name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose, what);
  std::vector<Attribute> attributes = layout.attributes;
  attributes.push_back({"index", std::uint64_t{index}});
  const std::vector<Attribute> stats = statsAttributes(InstrumentStats{});
  attributes.insert(attributes.end(), stats.begin(), stats.end());
  h5::createAttributes(g.group.get(), attributes);

  const std::uint64_t chunk = chunkSamples(layout.sampleRateHz);
  g.chunk = chunk;
  g.holdLimit = static_cast<std::uint64_t>(layout.sampleRateHz / 4);
  g.stageLimit = chunk * 4 > kMinStageLimit ? chunk * 4 : kMinStageLimit;
  g.data = h5::SampleDatasets::create(g.group.get(), layout.unit, chunk);
  groups_.push_back(std::move(g));
}

void Hdf5Recording::append(const SampleBatch& batch) {
  Group& g = groups_.at(batch.instrument);
  SampleBatch& s = g.staged;
  s.times.insert(s.times.end(), batch.times.begin(), batch.times.end());
  s.values.insert(s.values.end(), batch.values.begin(), batch.values.end());
  s.raw.insert(s.raw.end(), batch.raw.begin(), batch.raw.end());
  s.flags.insert(s.flags.end(), batch.flags.begin(), batch.flags.end());
  if (s.size() >= g.stageLimit) writeStaged(g, false);
}

void Hdf5Recording::addGaps(std::size_t instrument, std::span<const GapRow> gaps) {
  Group& g = groups_.at(instrument);
  g.stagedGaps.insert(g.stagedGaps.end(), gaps.begin(), gaps.end());
}

void Hdf5Recording::writeStaged(Group& g, bool everything) {
  SampleBatch& s = g.staged;
  hsize_t n = s.size();
  if (!everything) {
    // A chunk written in part would be written again, compressed anew, once it fills up, and a
    // file being read this way never reuses the space of the first copy. So a partial last
    // chunk waits, as long as it is short enough for the flushes to keep their promise.
    const std::uint64_t end = g.stored + n;
    const std::uint64_t aligned = end / g.chunk * g.chunk;
    const std::uint64_t partial = end - std::max(aligned, g.stored);
    if (partial <= g.holdLimit) n -= partial;
  }
  const auto count = static_cast<std::ptrdiff_t>(n);
  g.data.write(g.stored, std::span(s.times).first(n), std::span(s.values).first(n), std::span(s.raw).first(n),
               std::span(s.flags).first(n));
  g.stored += n;
  s.times.erase(s.times.begin(), s.times.begin() + count);
  s.values.erase(s.values.begin(), s.values.begin() + count);
  s.raw.erase(s.raw.begin(), s.raw.begin() + count);
  s.flags.erase(s.flags.begin(), s.flags.begin() + count);

  // The gaps before samples that are in the datasets now.
  auto r = g.stagedGaps.begin();
  while (r != g.stagedGaps.end() && r->index < g.stored) ++r;
  const std::span<const GapRow> rows(g.stagedGaps.begin(), r);
  g.data.writeGaps(g.gapRows, rows, gapMemoryType_.get());
  g.gapRows += rows.size();
  g.stagedGaps.erase(g.stagedGaps.begin(), r);
}

void Hdf5Recording::writeStats(std::size_t instrument, const InstrumentStats& stats) {
  groups_.at(instrument).stats = stats;
}

void Hdf5Recording::writeGroupStats(Group& g) {
  if (!g.stats) return;
  // The file's figures describe the file: written is what its datasets hold.
  InstrumentStats s = *g.stats;
  s.samplesWritten = g.stored;
  s.gaps = g.gapRows;
  for (const Attribute& a : statsAttributes(s)) h5::rewriteAttribute(g.group.get(), a);
}

void Hdf5Recording::flush() {
  for (Group& g : groups_) {
    writeStaged(g, false);
    writeGroupStats(g);
  }
  h5::checkStatus(H5Fflush(file_.get(), H5F_SCOPE_LOCAL), "flushing \"" + path_ + "\"");
}

void Hdf5Recording::finish() {
  for (Group& g : groups_) {
    writeStaged(g, true);
    writeGroupStats(g);
  }
  h5::rewriteAttribute(file_.get(), {"complete", true});
  h5::checkStatus(H5Fflush(file_.get(), H5F_SCOPE_LOCAL), "flushing \"" + path_ + "\"");
}

void Hdf5Recording::close() {
  const std::string what = "closing \"" + path_ + "\"";
  for (Group& g : groups_) {
    g.data.close(what);
    g.group.close(what);
  }
  gapMemoryType_.close(what);
  file_.close(what);
}

}  // namespace cli
