#include "hdf5_recording.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace cli {
namespace {

// Deflate level: 1 keeps the writer's CPU low at 38400 Hz; higher levels shrink these noisy
// values by little more.
constexpr unsigned kDeflateLevel = 1;
// Samples a group stages before writing them even if no flush is due.
constexpr std::uint64_t kMinStageLimit = 65536;
constexpr hsize_t kGapChunkRows = 64;

constexpr const char* kFlagsMeaning =
    "bits: 0x01 alarm (invalid), 0x02 samples were lost just before this one, 0x04 simulated, "
    "0x08 out of range, 0x10 value not finite (invalid)";
constexpr const char* kGapsMeaning =
    "index: first sample after the gap; lost: samples missing there; source 1: lost before the "
    "recorder read them (flagged by the SDK, counted from the time step), source 2: read but not "
    "written because the writer fell behind (counted exactly)";

// The gap table's row in memory.
struct GapRecord {
  std::uint64_t index;
  double time_s;
  std::uint64_t lost;
  std::uint8_t source;
};

h5::Handle scalarSpace() { return h5::dataspace(H5Screate(H5S_SCALAR), "H5Screate"); }

h5::Handle textType() {
  h5::Handle t = h5::datatype(H5Tcopy(H5T_C_S1), "H5Tcopy");
  h5::checkStatus(H5Tset_size(t.get(), H5T_VARIABLE), "H5Tset_size");
  h5::checkStatus(H5Tset_cset(t.get(), H5T_CSET_UTF8), "H5Tset_cset");
  return t;
}

// File and memory types of a numeric attribute value.
template <typename T>
std::pair<hid_t, hid_t> numericTypes() {
  if constexpr (std::is_same_v<T, double>) return {H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE};
  if constexpr (std::is_same_v<T, std::int64_t>) return {H5T_STD_I64LE, H5T_NATIVE_INT64};
  if constexpr (std::is_same_v<T, std::uint64_t>) return {H5T_STD_U64LE, H5T_NATIVE_UINT64};
  if constexpr (std::is_same_v<T, bool>) return {H5T_STD_U8LE, H5T_NATIVE_UINT8};
}

void createAttribute(hid_t object, const Attribute& a) {
  const std::string what = "attribute \"" + a.name + "\"";
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          const h5::Handle type = textType();
          const h5::Handle space = scalarSpace();
          h5::Handle attr(H5Acreate2(object, a.name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                          H5Aclose, what);
          const char* text = v.c_str();
          h5::checkStatus(H5Awrite(attr.get(), type.get(), &text), what);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          const h5::Handle type = textType();
          const hsize_t n = v.size();
          const h5::Handle space = h5::dataspace(H5Screate_simple(1, &n, nullptr), what);
          h5::Handle attr(H5Acreate2(object, a.name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT),
                          H5Aclose, what);
          std::vector<const char*> texts;
          for (const std::string& s : v) texts.push_back(s.c_str());
          if (n > 0) h5::checkStatus(H5Awrite(attr.get(), type.get(), texts.data()), what);
        } else {
          const auto [fileType, memType] = numericTypes<T>();
          const h5::Handle space = scalarSpace();
          h5::Handle attr(H5Acreate2(object, a.name.c_str(), fileType, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
                          what);
          if constexpr (std::is_same_v<T, bool>) {
            const std::uint8_t byte = v ? 1 : 0;
            h5::checkStatus(H5Awrite(attr.get(), memType, &byte), what);
          } else {
            h5::checkStatus(H5Awrite(attr.get(), memType, &v), what);
          }
        }
      },
      a.value);
}

// Rewrites an existing numeric attribute in place, which single-writer mode allows (creating
// one, or writing a text, it does not).
void rewriteAttribute(hid_t object, const Attribute& a) {
  const std::string what = "attribute \"" + a.name + "\"";
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>) {
          throw h5::Error(what + ": texts cannot be rewritten while the file is read");
        } else {
          h5::Handle attr(H5Aopen(object, a.name.c_str(), H5P_DEFAULT), H5Aclose, what);
          const hid_t memType = numericTypes<T>().second;
          if constexpr (std::is_same_v<T, bool>) {
            const std::uint8_t byte = v ? 1 : 0;
            h5::checkStatus(H5Awrite(attr.get(), memType, &byte), what);
          } else {
            h5::checkStatus(H5Awrite(attr.get(), memType, &v), what);
          }
        }
      },
      a.value);
}

void createAttributes(hid_t object, const std::vector<Attribute>& attributes) {
  for (const Attribute& a : attributes) createAttribute(object, a);
}

// An empty, extendable one-dimensional dataset.
h5::Handle createSeries(hid_t group, const char* name, hid_t fileType, hsize_t chunk, bool compress) {
  const std::string what = std::string("dataset \"") + name + "\"";
  const hsize_t none = 0;
  const hsize_t unlimited = H5S_UNLIMITED;
  const h5::Handle space = h5::dataspace(H5Screate_simple(1, &none, &unlimited), what);
  const h5::Handle dcpl = h5::propertyList(H5P_DATASET_CREATE, what);
  h5::checkStatus(H5Pset_chunk(dcpl.get(), 1, &chunk), what);
  if (compress) {
    h5::checkStatus(H5Pset_shuffle(dcpl.get()), what);
    h5::checkStatus(H5Pset_deflate(dcpl.get(), kDeflateLevel), what);
  }
  return h5::Handle(H5Dcreate2(group, name, fileType, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), H5Dclose,
                    what);
}

// Writes n elements at `offset`, extending the dataset to offset + n.
void appendTo(const h5::Handle& dataset, hid_t memType, const void* data, hsize_t offset, hsize_t n, const char* name) {
  if (n == 0) return;
  const std::string what = std::string("writing \"") + name + "\"";
  const hsize_t size = offset + n;
  h5::checkStatus(H5Dset_extent(dataset.get(), &size), what);
  const h5::Handle fileSpace = h5::dataspace(H5Dget_space(dataset.get()), what);
  h5::checkStatus(H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, &offset, nullptr, &n, nullptr), what);
  const h5::Handle memSpace = h5::dataspace(H5Screate_simple(1, &n, nullptr), what);
  h5::checkStatus(H5Dwrite(dataset.get(), memType, memSpace.get(), fileSpace.get(), H5P_DEFAULT, data), what);
}

h5::Handle gapType(bool packedForFile) {
  h5::Handle t = h5::datatype(H5Tcreate(H5T_COMPOUND, sizeof(GapRecord)), "gap table type");
  h5::checkStatus(
      H5Tinsert(t.get(), "index", HOFFSET(GapRecord, index), packedForFile ? H5T_STD_U64LE : H5T_NATIVE_UINT64),
      "gap table type");
  h5::checkStatus(
      H5Tinsert(t.get(), "time_s", HOFFSET(GapRecord, time_s), packedForFile ? H5T_IEEE_F64LE : H5T_NATIVE_DOUBLE),
      "gap table type");
  h5::checkStatus(
      H5Tinsert(t.get(), "lost", HOFFSET(GapRecord, lost), packedForFile ? H5T_STD_U64LE : H5T_NATIVE_UINT64),
      "gap table type");
  h5::checkStatus(
      H5Tinsert(t.get(), "source", HOFFSET(GapRecord, source), packedForFile ? H5T_STD_U8LE : H5T_NATIVE_UINT8),
      "gap table type");
  if (packedForFile) h5::checkStatus(H5Tpack(t.get()), "gap table type");
  return t;
}

}  // namespace

Hdf5Recording::Hdf5Recording(const std::string& path, bool replace, const std::vector<Attribute>& fileAttributes,
                             std::span<const RecordingGroup> groups)
    : path_(path) {
  h5::silenceErrorPrinting();
  const std::string what = "creating \"" + path + "\"";
  if (H5Zfilter_avail(H5Z_FILTER_DEFLATE) <= 0 || H5Zfilter_avail(H5Z_FILTER_SHUFFLE) <= 0) {
    throw h5::Error(what + ": this HDF5 library lacks the deflate or shuffle filter");
  }
  // The latest format is what single-writer/multiple-reader mode needs.
  const h5::Handle fapl = h5::propertyList(H5P_FILE_ACCESS, what);
  h5::checkStatus(H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST), what);
  file_ = h5::Handle(H5Fcreate(path.c_str(), replace ? H5F_ACC_TRUNC : H5F_ACC_EXCL, H5P_DEFAULT, fapl.get()), H5Fclose,
                     what);
  gapMemoryType_ = gapType(false);

  std::vector<Attribute> rootAttributes = fileAttributes;
  rootAttributes.push_back({"complete", false});
  createAttributes(file_.get(), rootAttributes);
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
  createAttributes(g.group.get(), attributes);

  const hsize_t chunk = chunkSamples(layout.sampleRateHz);
  g.chunk = chunk;
  g.holdLimit = static_cast<std::uint64_t>(layout.sampleRateHz / 4);
  g.stageLimit = chunk * 4 > kMinStageLimit ? chunk * 4 : kMinStageLimit;
  g.time = createSeries(g.group.get(), "time_s", H5T_IEEE_F64LE, chunk, true);
  createAttribute(g.time.get(), {"unit", std::string("s")});
  g.value = createSeries(g.group.get(), "value", H5T_IEEE_F64LE, chunk, true);
  createAttribute(g.value.get(), {"unit", layout.unit});
  g.raw = createSeries(g.group.get(), "raw", H5T_STD_I32LE, chunk, true);
  g.flags = createSeries(g.group.get(), "flags", H5T_STD_U32LE, chunk, true);
  createAttribute(g.flags.get(), {"meaning", std::string(kFlagsMeaning)});
  const h5::Handle fileGapType = gapType(true);
  g.gaps = createSeries(g.group.get(), "gaps", fileGapType.get(), kGapChunkRows, false);
  createAttribute(g.gaps.get(), {"meaning", std::string(kGapsMeaning)});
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
  appendTo(g.time, H5T_NATIVE_DOUBLE, s.times.data(), g.stored, n, "time_s");
  appendTo(g.value, H5T_NATIVE_DOUBLE, s.values.data(), g.stored, n, "value");
  appendTo(g.raw, H5T_NATIVE_INT32, s.raw.data(), g.stored, n, "raw");
  appendTo(g.flags, H5T_NATIVE_UINT32, s.flags.data(), g.stored, n, "flags");
  g.stored += n;
  s.times.erase(s.times.begin(), s.times.begin() + count);
  s.values.erase(s.values.begin(), s.values.begin() + count);
  s.raw.erase(s.raw.begin(), s.raw.begin() + count);
  s.flags.erase(s.flags.begin(), s.flags.begin() + count);

  // The gaps before samples that are in the datasets now.
  std::vector<GapRecord> rows;
  auto r = g.stagedGaps.begin();
  for (; r != g.stagedGaps.end() && r->index < g.stored; ++r) {
    rows.push_back({r->index, r->timeSeconds, r->lost, static_cast<std::uint8_t>(r->source)});
  }
  g.stagedGaps.erase(g.stagedGaps.begin(), r);
  appendTo(g.gaps, gapMemoryType_.get(), rows.data(), g.gapRows, rows.size(), "gaps");
  g.gapRows += rows.size();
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
  for (const Attribute& a : statsAttributes(s)) rewriteAttribute(g.group.get(), a);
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
  rewriteAttribute(file_.get(), {"complete", true});
  h5::checkStatus(H5Fflush(file_.get(), H5F_SCOPE_LOCAL), "flushing \"" + path_ + "\"");
}

void Hdf5Recording::close() {
  const std::string what = "closing \"" + path_ + "\"";
  for (Group& g : groups_) {
    g.time.close(what);
    g.value.close(what);
    g.raw.close(what);
    g.flags.close(what);
    g.gaps.close(what);
    g.group.close(what);
  }
  gapMemoryType_.close(what);
  file_.close(what);
}

}  // namespace cli
