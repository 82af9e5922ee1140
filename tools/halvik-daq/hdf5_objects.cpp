/*
 * Creates and writes the HDF5 objects of a recording: typed attributes, the sample datasets and
 * the gap table. Each attribute value maps to a little-endian file type and a native memory type,
 * and the library converts between them. Series are one-dimensional, chunked and unlimited.
 * appendTo grows a series to offset plus count and then writes that hyperslab. Text attributes can
 * only be created, while numeric ones can also be rewritten in place. The file access list asks
 * for the latest format, which single-writer mode requires.
 */
#include "hdf5_objects.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace cli::h5 {
namespace {

// Deflate level: 1 keeps the writer's CPU low at 38400 Hz; higher levels shrink these noisy
// values by little more.
constexpr unsigned kDeflateLevel = 1;
// Gap rows are few, so their table uses small uncompressed chunks.
constexpr hsize_t kGapChunkRows = 64;

constexpr const char* kFlagsMeaning =
    "bits: 0x01 alarm (invalid), 0x02 samples were lost just before this one, 0x04 simulated, "
    "0x08 out of range, 0x10 value not finite (invalid)";
constexpr const char* kGapsMeaning =
    "index: first sample after the gap; lost: samples missing there; source 1: lost before the "
    "recorder read them (flagged by the SDK, counted from the time step), source 2: read but not "
    "written because the writer fell behind (counted exactly)";

Handle scalarSpace() { return dataspace(H5Screate(H5S_SCALAR), "H5Screate"); }

// A variable-length UTF-8 string type: the writes below pass pointers to C strings, not the
// characters themselves.
Handle textType() {
  Handle t = datatype(H5Tcopy(H5T_C_S1), "H5Tcopy");
  checkStatus(H5Tset_size(t.get(), H5T_VARIABLE), "H5Tset_size");
  checkStatus(H5Tset_cset(t.get(), H5T_CSET_UTF8), "H5Tset_cset");
  return t;
}

// File and memory types of a numeric attribute value.
template <typename T>
std::pair<hid_t, hid_t> numericTypes() {
  // The first type is the fixed little-endian type stored in the file; the second is the native
  // type in memory. A bool is stored as an unsigned byte.
  if constexpr (std::is_same_v<T, double>) return {H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE};
  if constexpr (std::is_same_v<T, std::int64_t>) return {H5T_STD_I64LE, H5T_NATIVE_INT64};
  if constexpr (std::is_same_v<T, std::uint64_t>) return {H5T_STD_U64LE, H5T_NATIVE_UINT64};
  if constexpr (std::is_same_v<T, bool>) return {H5T_STD_U8LE, H5T_NATIVE_UINT8};
}

// An empty, extendable one-dimensional dataset.
Handle createSeries(hid_t group, const char* name, hid_t fileType, hsize_t chunk, bool compress) {
  const std::string what = std::string("dataset \"") + name + "\"";
  const hsize_t none = 0;
  const hsize_t unlimited = H5S_UNLIMITED;
  const Handle space = dataspace(H5Screate_simple(1, &none, &unlimited), what);
  const Handle dcpl = propertyList(H5P_DATASET_CREATE, what);
  checkStatus(H5Pset_chunk(dcpl.get(), 1, &chunk), what);
  if (compress) {
    // Filters run in the order they are added: shuffle groups the bytes of each value, which lets
    // deflate compress the values better.
    checkStatus(H5Pset_shuffle(dcpl.get()), what);
    checkStatus(H5Pset_deflate(dcpl.get(), kDeflateLevel), what);
  }
  return Handle(H5Dcreate2(group, name, fileType, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT), H5Dclose, what);
}

Handle openSeries(hid_t group, const char* name) {
  return Handle(H5Dopen2(group, name, H5P_DEFAULT), H5Dclose, std::string("opening dataset \"") + name + "\"");
}

// Writes n elements at `offset`, extending the dataset to offset + n.
void appendTo(const Handle& dataset, hid_t memType, const void* data, hsize_t offset, hsize_t n, const char* name) {
  // Zero elements leaves the dataset unchanged, so callers may pass empty batches.
  if (n == 0) return;
  const std::string what = std::string("writing \"") + name + "\"";
  // For example, offset 3000 and n 500 set the extent to 3500 and write elements 3000 to 3499.
  const hsize_t size = offset + n;
  checkStatus(H5Dset_extent(dataset.get(), &size), what);
  const Handle fileSpace = dataspace(H5Dget_space(dataset.get()), what);
  checkStatus(H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, &offset, nullptr, &n, nullptr), what);
  const Handle memSpace = dataspace(H5Screate_simple(1, &n, nullptr), what);
  checkStatus(H5Dwrite(dataset.get(), memType, memSpace.get(), fileSpace.get(), H5P_DEFAULT, data), what);
}

// The member names and struct offsets are the same in both versions. The memory version uses
// native types at GapRecord's layout; the file version uses little-endian types and is packed to
// remove padding.
Handle gapType(bool packedForFile) {
  Handle t = datatype(H5Tcreate(H5T_COMPOUND, sizeof(GapRecord)), "gap table type");
  checkStatus(H5Tinsert(t.get(), "index", HOFFSET(GapRecord, index), packedForFile ? H5T_STD_U64LE : H5T_NATIVE_UINT64),
              "gap table type");
  checkStatus(
      H5Tinsert(t.get(), "time_s", HOFFSET(GapRecord, time_s), packedForFile ? H5T_IEEE_F64LE : H5T_NATIVE_DOUBLE),
      "gap table type");
  checkStatus(H5Tinsert(t.get(), "lost", HOFFSET(GapRecord, lost), packedForFile ? H5T_STD_U64LE : H5T_NATIVE_UINT64),
              "gap table type");
  checkStatus(
      H5Tinsert(t.get(), "source", HOFFSET(GapRecord, source), packedForFile ? H5T_STD_U8LE : H5T_NATIVE_UINT8),
      "gap table type");
  if (packedForFile) checkStatus(H5Tpack(t.get()), "gap table type");
  return t;
}

// Writes a numeric value (a bool as a 0/1 byte) into an open attribute.
template <typename T>
void writeNumeric(hid_t attr, const T& v, const std::string& what) {
  const hid_t memType = numericTypes<T>().second;
  if constexpr (std::is_same_v<T, bool>) {
    // A bool is converted to a 0 or 1 byte to match the unsigned byte type used for it.
    const std::uint8_t byte = v ? 1 : 0;
    checkStatus(H5Awrite(attr, memType, &byte), what);
  } else {
    checkStatus(H5Awrite(attr, memType, &v), what);
  }
}

}  // namespace

// Latest format bounds are set on every file. Without locking, reopening does not fail because a
// reader holds the file; the final true lets that request be ignored when locking is already off
// in the library.
Handle fileAccess(const std::string& what, bool locking) {
  Handle fapl = propertyList(H5P_FILE_ACCESS, what);
  checkStatus(H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST), what);
  if (!locking) checkStatus(H5Pset_file_locking(fapl.get(), false, true), what);
  return fapl;
}

// Stops HDF5's own error printing, since failures are reported once through the thrown Error.
// Without replace, creation fails if the file exists.
Handle createFile(const std::string& path, bool replace) {
  silenceErrorPrinting();
  const std::string what = "creating \"" + path + "\"";
  // Every sample series is compressed with shuffle and deflate, so a library missing either filter
  // is rejected before anything is created.
  if (H5Zfilter_avail(H5Z_FILTER_DEFLATE) <= 0 || H5Zfilter_avail(H5Z_FILTER_SHUFFLE) <= 0) {
    throw Error(what + ": this HDF5 library lacks the deflate or shuffle filter");
  }
  const Handle fapl = fileAccess(what, true);
  return Handle(H5Fcreate(path.c_str(), replace ? H5F_ACC_TRUNC : H5F_ACC_EXCL, H5P_DEFAULT, fapl.get()), H5Fclose,
                what);
}

void createAttribute(hid_t object, const Attribute& a) {
  const std::string what = "attribute \"" + a.name + "\"";
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          const Handle type = textType();
          const Handle space = scalarSpace();
          Handle attr(H5Acreate2(object, a.name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
                      what);
          const char* text = v.c_str();
          // For a variable-length string, H5Awrite takes the address of a char pointer.
          checkStatus(H5Awrite(attr.get(), type.get(), &text), what);
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          const Handle type = textType();
          const hsize_t n = v.size();
          const Handle space = dataspace(H5Screate_simple(1, &n, nullptr), what);
          Handle attr(H5Acreate2(object, a.name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
                      what);
          std::vector<const char*> texts;
          for (const std::string& s : v) texts.push_back(s.c_str());
          // An empty list creates an attribute with zero elements and writes nothing.
          if (n > 0) checkStatus(H5Awrite(attr.get(), type.get(), texts.data()), what);
        } else {
          const Handle space = scalarSpace();
          Handle attr(H5Acreate2(object, a.name.c_str(), numericTypes<T>().first, space.get(), H5P_DEFAULT,
                                 H5P_DEFAULT),
                      H5Aclose, what);
          writeNumeric(attr.get(), v, what);
        }
      },
      a.value);
}

void createAttributes(hid_t object, const std::vector<Attribute>& attributes) {
  for (const Attribute& a : attributes) createAttribute(object, a);
}

// The attribute must already exist with a numeric type of the same kind; it is opened and
// overwritten in place, never created.
void rewriteAttribute(hid_t object, const Attribute& a) {
  const std::string what = "attribute \"" + a.name + "\"";
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::vector<std::string>>) {
          // Text attributes cannot be rewritten while the file is read, so any attempt throws.
          throw Error(what + ": texts cannot be rewritten while the file is read");
        } else {
          Handle attr(H5Aopen(object, a.name.c_str(), H5P_DEFAULT), H5Aclose, what);
          writeNumeric(attr.get(), v, what);
        }
      },
      a.value);
}

// This is the in-memory layout of a gap row; it is passed to writeGaps.
Handle gapMemoryType() { return gapType(false); }

// time_s and value are 64-bit floats, raw is a 32-bit signed integer and flags a 32-bit unsigned
// integer. All four use the sample chunk and are compressed. The gap table uses the packed
// compound type.
SampleDatasets SampleDatasets::create(hid_t group, const std::string& unit, std::uint64_t chunk) {
  SampleDatasets d;
  d.time = createSeries(group, "time_s", H5T_IEEE_F64LE, chunk, true);
  createAttribute(d.time.get(), {"unit", std::string("s")});
  d.value = createSeries(group, "value", H5T_IEEE_F64LE, chunk, true);
  createAttribute(d.value.get(), {"unit", unit});
  d.raw = createSeries(group, "raw", H5T_STD_I32LE, chunk, true);
  d.flags = createSeries(group, "flags", H5T_STD_U32LE, chunk, true);
  createAttribute(d.flags.get(), {"meaning", std::string(kFlagsMeaning)});
  const Handle fileGapType = gapType(true);
  d.gaps = createSeries(group, "gaps", fileGapType.get(), kGapChunkRows, false);
  createAttribute(d.gaps.get(), {"meaning", std::string(kGapsMeaning)});
  return d;
}

// Opens the five datasets by the same names that create gives them.
SampleDatasets SampleDatasets::open(hid_t group) {
  SampleDatasets d;
  d.time = openSeries(group, "time_s");
  d.value = openSeries(group, "value");
  d.raw = openSeries(group, "raw");
  d.flags = openSeries(group, "flags");
  d.gaps = openSeries(group, "gaps");
  return d;
}

void SampleDatasets::write(std::uint64_t offset, std::span<const double> times, std::span<const double> values,
                           std::span<const std::int32_t> rawCodes, std::span<const std::uint32_t> flagBits) {
  // The count comes from times, so values, rawCodes and flagBits must hold at least as many
  // elements.
  const hsize_t n = times.size();
  appendTo(time, H5T_NATIVE_DOUBLE, times.data(), offset, n, "time_s");
  appendTo(value, H5T_NATIVE_DOUBLE, values.data(), offset, n, "value");
  appendTo(raw, H5T_NATIVE_INT32, rawCodes.data(), offset, n, "raw");
  appendTo(flags, H5T_NATIVE_UINT32, flagBits.data(), offset, n, "flags");
}

void SampleDatasets::writeGaps(std::uint64_t offset, std::span<const GapRow> rows, hid_t memoryType) {
  std::vector<GapRecord> records;
  // Each GapRow is copied into a GapRecord, with its source enum stored as one byte, to match the
  // compound memory type.
  for (const GapRow& r : rows) records.push_back({r.index, r.timeSeconds, r.lost, static_cast<std::uint8_t>(r.source)});
  appendTo(gaps, memoryType, records.data(), offset, records.size(), "gaps");
}

// A failed close throws at once; handles not reached yet are closed by their destructors.
void SampleDatasets::close(const std::string& what) {
  time.close(what);
  value.close(what);
  raw.close(what);
  flags.close(what);
  gaps.close(what);
}

}  // namespace cli::h5
