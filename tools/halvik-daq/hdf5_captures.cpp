/*
 * Stores triggered captures in an HDF5 file with one group per instrument and, under it, one group
 * per capture. The constructor creates the file and enters single-writer mode. openCapture leaves
 * that mode to make the capture's groups, then reopens every open part. startCapture,
 * appendCapture, addCaptureGaps and closeCapture then act on one part keyed by capture number and
 * instrument. Samples and gap rows are staged in memory and written by writeStaged, which writes
 * whole chunks at flush or at the stage limit and everything at closeCapture or finish. flush and
 * finish also rewrite the numeric statistics; close releases every handle.
 */
#include "hdf5_captures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace cli {
namespace {

// Placeholder for values that are not known yet. It is rewritten in place once the value is known.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Staged samples of a part that are written before the next flush.
constexpr std::uint64_t kStageLimit = 65536;

// Every attribute a capture will ever have is created here. Text attributes cannot be rewritten
// under single-writer mode, so they must be final now. Numeric ones start as placeholders (-1, 0,
// NaN, false) and are rewritten by startCapture and closeCapture.
std::vector<Attribute> captureAttributes(const CaptureOpening& o, const std::string& sourceName) {
  return {
      {"capture", o.number},
      {"trigger_source", sourceName},
      {"trigger_rule", ruleText(o.rule)},
      {"direction", std::string(directionName(o.rule.direction))},
      {"level", o.rule.level},
      {"hysteresis", o.rule.hysteresis},
      {"source_run_index", o.sourceIndex},
      // Known once this instrument's samples reach the time; rewritten then.
      {"run_index", std::int64_t{-1}},
      {"trigger_time_s", kNaN},
      {"pre_samples", std::uint64_t{0}},
      {"post_samples", std::uint64_t{0}},
      {"pre_samples_requested", std::uint64_t{0}},
      {"post_samples_requested", std::uint64_t{0}},
      {"complete", false},
      {"peak", kNaN},
      {"peak_time_s", kNaN},
      {"valley", kNaN},
      {"valley_time_s", kNaN},
  };
}

}  // namespace

std::string Hdf5Captures::captureName(std::uint64_t number) {
  char text[32];
  // Pads the number to four digits: 7 gives "capture_0007", while 12345 gives "capture_12345"
  // because nothing is cut off.
  std::snprintf(text, sizeof text, "capture_%04llu", static_cast<unsigned long long>(number));
  return text;
}

Hdf5Captures::Hdf5Captures(const std::string& path, bool replace, const std::vector<Attribute>& fileAttributes,
                           std::span<const RecordingGroup> groups)
    : path_(path) {
  const std::string what = "creating \"" + path + "\"";
  file_ = h5::createFile(path, replace);
  gapMemoryType_ = h5::gapMemoryType();

  std::vector<Attribute> rootAttributes = fileAttributes;
  // Starts as false and is set true only by finish, so a file left by a killed recorder reads as
  // incomplete.
  rootAttributes.push_back({"complete", false});
  rootAttributes.push_back({"captures", std::uint64_t{0}});
  h5::createAttributes(file_.get(), rootAttributes);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    const RecordingGroup& layout = groups[i];
    Instrument inst;
    inst.name = layout.name;
    inst.unit = layout.unit;
    inst.chunk = chunkSamples(layout.sampleRateHz);
    inst.group = h5::Handle(H5Gcreate2(file_.get(), layout.name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                            H5Gclose, "group \"" + layout.name + "\"");
    std::vector<Attribute> attributes = layout.attributes;
    attributes.push_back({"index", std::uint64_t{i}});
    // Statistics attributes are created from a default InstrumentStats so that writeStats can
    // later rewrite them. Rewriting only works on attributes that already exist.
    const std::vector<Attribute> stats = statsAttributes(InstrumentStats{});
    attributes.insert(attributes.end(), stats.begin(), stats.end());
    attributes.push_back({"samples_examined", std::uint64_t{0}});
    attributes.push_back({"captures", std::uint64_t{0}});
    h5::createAttributes(inst.group.get(), attributes);
    instruments_.push_back(std::move(inst));
  }
  // Everything of the start exists and no attribute is open: readers may come from here on.
  h5::checkStatus(H5Fstart_swmr_write(file_.get()), what + " (switching to single-writer mode)");
}

Hdf5Captures::~Hdf5Captures() = default;

// Closes the parts' datasets and groups first, then the instrument groups, then the file. Staged
// samples stay in memory.
void Hdf5Captures::closeObjects() {
  const std::string what = "closing \"" + path_ + "\" for a new capture";
  for (auto& [key, p] : parts_) {
    p.data.close(what);
    p.group.close(what);
  }
  for (Instrument& inst : instruments_) inst.group.close(what);
  gapMemoryType_.close(what);
  file_.close(what);
}

void Hdf5Captures::openFile(bool swmr) {
  const std::string what = "opening \"" + path_ + "\" again";
  // Reopening for a new capture must not fail because a reader has the file open.
  const h5::Handle fapl = h5::fileAccess(what, false);
  // openCapture reopens without single-writer mode so that groups can be created, then switches
  // that mode on again itself.
  const unsigned flags = H5F_ACC_RDWR | (swmr ? H5F_ACC_SWMR_WRITE : 0u);
  file_ = h5::Handle(H5Fopen(path_.c_str(), flags, fapl.get()), H5Fclose, what);
  gapMemoryType_ = h5::gapMemoryType();
  for (Instrument& inst : instruments_) {
    inst.group = h5::Handle(H5Gopen2(file_.get(), inst.name.c_str(), H5P_DEFAULT), H5Gclose, what);
  }
}

// Every instrument gets a group for the capture, not only the trigger source. The datasets are
// closed right away; openCapture opens them again after switching back to single-writer mode.
void Hdf5Captures::createCapture(const CaptureOpening& opening) {
  const std::string name = captureName(opening.number);
  const std::vector<Attribute> attributes = captureAttributes(opening, instruments_.at(opening.source).name);
  for (std::size_t i = 0; i < instruments_.size(); ++i) {
    Instrument& inst = instruments_[i];
    const std::string what = "group \"" + inst.name + "/" + name + "\"";
    h5::Handle group(H5Gcreate2(inst.group.get(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose, what);
    h5::createAttributes(group.get(), attributes);
    h5::SampleDatasets data = h5::SampleDatasets::create(group.get(), inst.unit, inst.chunk);
    data.close(what);
    group.close(what);
    ++inst.captures;
  }
}

void Hdf5Captures::openCapture(const CaptureOpening& opening) {
  // Groups cannot be made while readers may be looking: out of that mode and back. What is staged
  // stays staged meanwhile.
  closeObjects();
  openFile(false);
  createCapture(opening);
  h5::checkStatus(H5Fstart_swmr_write(file_.get()), "\"" + path_ + "\" (switching to single-writer mode)");
  // closeObjects closed the handles of captures still under way, so each of them is opened again
  // by name. Its stored count and staged data are kept.
  for (auto& [key, p] : parts_) {
    const std::string what = "opening " + captureName(key.first) + " of \"" + instruments_[key.second].name + "\"";
    p.group = h5::Handle(H5Gopen2(instruments_[key.second].group.get(), captureName(key.first).c_str(), H5P_DEFAULT),
                         H5Gclose, what);
    p.data = h5::SampleDatasets::open(p.group.get());
  }
  const std::string name = captureName(opening.number);
  for (std::size_t i = 0; i < instruments_.size(); ++i) {
    // operator[] inserts a new Part with nothing stored or staged.
    Part& p = parts_[{opening.number, i}];
    const std::string what = "opening " + name + " of \"" + instruments_[i].name + "\"";
    p.group = h5::Handle(H5Gopen2(instruments_[i].group.get(), name.c_str(), H5P_DEFAULT), H5Gclose, what);
    p.data = h5::SampleDatasets::open(p.group.get());
  }
  // The file's "captures" attribute takes the number of the latest capture opened; it is rewritten
  // at the next flush.
  captures_ = opening.number;
  dirty_ = true;
}

Hdf5Captures::Part& Hdf5Captures::part(std::uint64_t number, std::size_t instrument) {
  const auto found = parts_.find({number, instrument});
  // Any call on a capture that was never opened, or that is already closed, throws here.
  if (found == parts_.end()) throw h5::Error("capture " + std::to_string(number) + " is not open");
  return found->second;
}

void Hdf5Captures::startCapture(std::uint64_t number, std::size_t instrument, const CaptureStart& start) {
  const Part& p = part(number, instrument);
  for (const Attribute& a : std::vector<Attribute>{
           {"run_index", static_cast<std::int64_t>(start.triggerIndex)},
           {"trigger_time_s", start.triggerTime},
           {"pre_samples", start.preSamples},
           {"pre_samples_requested", start.preRequested},
           {"post_samples_requested", start.postRequested},
       }) {
    // Only numeric attributes are rewritten, because text attributes cannot be rewritten in
    // single-writer mode.
    h5::rewriteAttribute(p.group.get(), a);
  }
  dirty_ = true;
}

void Hdf5Captures::appendCapture(std::uint64_t number, std::size_t instrument, const SampleSlice& samples) {
  Part& p = part(number, instrument);
  SampleBatch& s = p.staged;
  s.times.insert(s.times.end(), samples.times.begin(), samples.times.end());
  s.values.insert(s.values.end(), samples.values.begin(), samples.values.end());
  s.raw.insert(s.raw.end(), samples.raw.begin(), samples.raw.end());
  s.flags.insert(s.flags.end(), samples.flags.begin(), samples.flags.end());
  // At the limit, whole chunks are written now and any partial chunk stays staged.
  if (s.size() >= kStageLimit) writeStaged(p, instruments_[instrument].chunk, false);
  dirty_ = true;
}

void Hdf5Captures::addCaptureGaps(std::uint64_t number, std::size_t instrument, std::span<const GapRow> rows) {
  Part& p = part(number, instrument);
  // Gap rows wait until the samples they come before are in the datasets; writeStaged releases
  // them.
  p.stagedGaps.insert(p.stagedGaps.end(), rows.begin(), rows.end());
  dirty_ = true;
}

void Hdf5Captures::writeStaged(Part& p, std::uint64_t chunk, bool everything) {
  SampleBatch& s = p.staged;
  std::size_t n = s.size();
  if (!everything) {
    // A chunk written in part would be written again once it fills, and a file read while it is
    // written never reuses the space of the first copy: the partial last chunk waits (it is
    // shorter than a chunk, a quarter of a second).
    n -= static_cast<std::size_t>((p.stored + n) % chunk);
    // Drops the samples after the last full chunk. With a chunk of 1000, 2500 stored and 800
    // staged, 3300 % 1000 = 300, so 500 are written and stored ends at 3000. With 300 staged, 2800
    // % 1000 = 800 is more than 300; the unsigned subtraction wraps, and the check then turns n
    // into 0.
    if (n > s.size()) n = 0;
  }
  if (n > 0) {
    p.data.write(p.stored, std::span(s.times).first(n), std::span(s.values).first(n), std::span(s.raw).first(n),
                 std::span(s.flags).first(n));
    p.stored += n;
    // The written samples are removed from the front, so the next write continues at p.stored.
    const auto count = static_cast<std::ptrdiff_t>(n);
    s.times.erase(s.times.begin(), s.times.begin() + count);
    s.values.erase(s.values.begin(), s.values.begin() + count);
    s.raw.erase(s.raw.begin(), s.raw.begin() + count);
    s.flags.erase(s.flags.begin(), s.flags.begin() + count);
  }
  // The gaps before samples that are in the datasets now.
  const auto written = std::find_if(p.stagedGaps.begin(), p.stagedGaps.end(),
                                    [&](const GapRow& g) { return g.index >= p.stored; });
  const std::span<const GapRow> rows(p.stagedGaps.begin(), written);
  // An empty span writes nothing, because appendTo returns on zero rows.
  p.data.writeGaps(p.gapRows, rows, gapMemoryType_.get());
  p.gapRows += rows.size();
  p.stagedGaps.erase(p.stagedGaps.begin(), written);
}

void Hdf5Captures::closeCapture(std::uint64_t number, std::size_t instrument, const CaptureSummary& summary) {
  Part& p = part(number, instrument);
  // The capture is ending, so a partial last chunk is written as well.
  writeStaged(p, instruments_.at(instrument).chunk, true);
  // The part's gap rows are added to the instrument's total before the part is erased, so the
  // count survives.
  instruments_.at(instrument).gapRows += p.gapRows;
  const auto value = [](const std::optional<Extreme>& e) { return e ? e->value : kNaN; };
  const auto time = [](const std::optional<Extreme>& e) { return e ? e->time : kNaN; };
  for (const Attribute& a : std::vector<Attribute>{
           {"pre_samples", summary.preSamples},
           {"post_samples", summary.postSamples},
           {"complete", summary.complete},
           {"peak", value(summary.peak)},
           {"peak_time_s", time(summary.peak)},
           {"valley", value(summary.valley)},
           {"valley_time_s", time(summary.valley)},
       }) {
    h5::rewriteAttribute(p.group.get(), a);
  }
  const std::string what = "closing " + captureName(number) + " of \"" + instruments_.at(instrument).name + "\"";
  p.data.close(what);
  p.group.close(what);
  parts_.erase({number, instrument});
  dirty_ = true;
}

// Only stores the values; they reach the file at the next flush or at finish.
void Hdf5Captures::writeStats(std::size_t instrument, const InstrumentStats& stats, std::uint64_t examined) {
  Instrument& inst = instruments_.at(instrument);
  inst.stats = stats;
  inst.examined = examined;
}

// The gap count written is the rows of closed captures plus those already written for captures
// still open. Instruments that have never had statistics reported are skipped.
void Hdf5Captures::writeStats() {
  for (Instrument& inst : instruments_) {
    if (!inst.stats) continue;
    InstrumentStats s = *inst.stats;
    s.gaps = inst.gapRows;
    for (const auto& [key, p] : parts_) {
      // The instrument's index comes from its position in instruments_, which is the key's second
      // member.
      if (key.second == static_cast<std::size_t>(&inst - instruments_.data())) s.gaps += p.gapRows;
    }
    std::vector<Attribute> attributes = statsAttributes(s);
    attributes.push_back({"samples_examined", inst.examined});
    attributes.push_back({"captures", inst.captures});
    for (const Attribute& a : attributes) h5::rewriteAttribute(inst.group.get(), a);
  }
  h5::rewriteAttribute(file_.get(), {"captures", captures_});
}

// Skips all work when nothing changed since the last flush. Otherwise it writes whole chunks of
// every open part, the statistics, and then flushes the file so readers see them.
void Hdf5Captures::flush() {
  if (!dirty_) return;
  for (auto& [key, p] : parts_) writeStaged(p, instruments_[key.second].chunk, false);
  writeStats();
  h5::checkStatus(H5Fflush(file_.get(), H5F_SCOPE_LOCAL), "flushing \"" + path_ + "\"");
  // An open capture keeps the file busy until it closes.
  dirty_ = !parts_.empty();
}

// Writes every part fully, including partial chunks, then marks the file complete. Parts stay open
// until close.
void Hdf5Captures::finish() {
  for (auto& [key, p] : parts_) writeStaged(p, instruments_[key.second].chunk, true);
  writeStats();
  h5::rewriteAttribute(file_.get(), {"complete", true});
  h5::checkStatus(H5Fflush(file_.get(), H5F_SCOPE_LOCAL), "flushing \"" + path_ + "\"");
  dirty_ = false;
}

// Each close reports a failure by throwing; handles left after a throw are closed by their
// destructors.
void Hdf5Captures::close() {
  const std::string what = "closing \"" + path_ + "\"";
  for (auto& [key, p] : parts_) {
    p.data.close(what);
    p.group.close(what);
  }
  parts_.clear();
  for (Instrument& inst : instruments_) inst.group.close(what);
  gapMemoryType_.close(what);
  file_.close(what);
}

}  // namespace cli
