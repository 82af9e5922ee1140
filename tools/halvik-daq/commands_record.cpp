// halvik-daq record: one or more instruments into one HDF5 file, each in its own session and
// thread, on one common time origin, with a progress line per instrument.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "capture_sink.h"
#include "cli.h"
#include "hdf5_captures.h"
#include "hdf5_recording.h"
#include "instrument.h"
#include "instrument_choice.h"
#include "progress_line.h"
#include "record_syntax.h"
#include "recorder.h"
#include "recording_attributes.h"
#include "stop_signals.h"
#include "terminal.h"
#include "trigger.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// How long the main loop sleeps between checks for a stop request, a reached capture limit and a
// due progress line.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// In place on a terminal; appended lines (a log) less often.
constexpr auto kTerminalProgressInterval = std::chrono::milliseconds(500);
// Converted to milliseconds by interval() so both branches have one type.
constexpr auto kLogProgressInterval = std::chrono::seconds(1);

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The progress lines, redrawn in place on a terminal, appended otherwise.
class ProgressPrinter {
 public:
  // Each meter is primed with zero samples at `start`, so the first rate shown is over the time
  // since then. width_ is the longest name, used for padding. In-place drawing is chosen only when
  // stderr is a terminal.
  ProgressPrinter(std::vector<std::string> names, std::vector<double> rates, Clock::time_point start)
      : names_(std::move(names)), rates_(std::move(rates)), meters_(names_.size()), inPlace_(isTerminal(stderr)) {
    for (RateMeter& m : meters_) m.update(start, 0);
    for (const std::string& n : names_) width_ = std::max(width_, n.size());
  }

  std::chrono::milliseconds interval() const {
    return inPlace_ ? kTerminalProgressInterval
                    : std::chrono::duration_cast<std::chrono::milliseconds>(kLogProgressInterval);
  }

  // Expects `all` in the same order and size as names_; `captures` is shown only when present
  // (trigger mode).
  void print(const std::vector<Recorder::InstrumentProgress>& all, double elapsed,
             std::optional<std::uint64_t> captures) {
    // A log already has the lines of the end.
    if (!inPlace_ && finishedShown_) return;
    const Clock::time_point now = Clock::now();
    std::string text;
    // Moves the cursor up one line per instrument (e.g. "\x1b[3A" for three) so the block
    // overwrites the previous one. This happens only after a first draw.
    if (inPlace_ && drawn_) text += "\x1b[" + std::to_string(names_.size()) + "A";
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Recorder::InstrumentProgress& p = all[i];
      ProgressFigures f;
      // Pads each name to the longest. With "A" and "ABC", "A" becomes "A  ".
      f.name = names_[i] + std::string(width_ - names_[i].size(), ' ');
      f.elapsedSeconds = elapsed;
      f.samples = p.samplesRead;
      f.rateHz = meters_[i].update(now, p.samplesRead);
      f.nominalRateHz = rates_[i];
      f.dropped = p.stats.samplesDropped;
      f.lost = p.stats.samplesLostByRecorder;
      f.backlog = p.backlog;
      f.finished = p.finished;
      f.failed = p.failed;
      f.captures = captures;
      // In place, "\r" starts the line over and "\x1b[K" erases what a longer earlier line left
      // behind; in a log each line gets a "progress: " prefix.
      text += (inPlace_ ? "\r" : "progress: ") + progressLine(f) + (inPlace_ ? "\x1b[K\n" : "\n");
    }
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
    // Once every instrument is finished, later calls in log mode print nothing, so the final block
    // appears once; in place it keeps being redrawn.
    finishedShown_ = std::all_of(all.begin(), all.end(), [](const auto& p) { return p.finished; });
  }

 private:
  std::vector<std::string> names_;
  std::vector<double> rates_;
  std::vector<RateMeter> meters_;
  bool inPlace_;
  std::size_t width_ = 0;  // of the longest name, so the columns line up
  bool drawn_ = false;
  bool finishedShown_ = false;
};

// result.instruments is indexed in the same order as names.
void printSummary(const std::string& path, const std::vector<std::string>& names, const Recorder::Result& result,
                  double elapsed) {
  std::fprintf(stderr, "recorded \"%s\": %zu instrument%s, %.1f s\n", path.c_str(), names.size(),
               names.size() == 1 ? "" : "s", elapsed);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const InstrumentStats& s = result.instruments[i].stats;
    std::fprintf(stderr,
                 "%s: written %llu  received %llu  dropped %llu  invalid %llu  lost by the recorder %llu  "
                 "after the end %llu  gaps %llu\n",
                 names[i].c_str(), static_cast<unsigned long long>(s.samplesWritten),
                 static_cast<unsigned long long>(s.samplesReceived), static_cast<unsigned long long>(s.samplesDropped),
                 static_cast<unsigned long long>(s.samplesInvalid),
                 static_cast<unsigned long long>(s.samplesLostByRecorder),
                 static_cast<unsigned long long>(s.samplesAfterEnd), static_cast<unsigned long long>(s.gaps));
  }
  // Losses are never only a figure among others.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const InstrumentStats& s = result.instruments[i].stats;
    // These warnings come after all the figures, one per instrument and kind of loss.
    if (s.samplesLostByRecorder > 0) {
      std::fprintf(stderr,
                   "halvik-daq record: %s: the writer fell behind and %llu samples were not written; the file's "
                   "gaps table says where\n",
                   names[i].c_str(), static_cast<unsigned long long>(s.samplesLostByRecorder));
    }
    if (s.samplesDropped > 0) {
      std::fprintf(stderr,
                   "halvik-daq record: %s: %llu samples were dropped in the SDK's buffer before they were read; "
                   "the samples after each loss carry flag 0x02\n",
                   names[i].c_str(), static_cast<unsigned long long>(s.samplesDropped));
    }
  }
}

// --trigger and its windows: a rule (or none) per instrument.
struct TriggerRequest {
  // One entry per instrument once readTrigger returns; an empty optional means "none" for that
  // instrument.
  std::vector<std::optional<TriggerRule>> rules;
  // Defaults: no pre-trigger window, a one-second post window.
  double preSeconds = 0.0;
  double postSeconds = 1.0;
  // Empty means no limit on the number of captures.
  std::optional<std::uint64_t> captures;
};

struct RecordRequest {
  std::vector<InstrumentChoice> instruments;
  std::string out;
  bool force = false;
  RecordingLimits limits;
  std::optional<double> rate;
  std::optional<HalvikDaqScalingMode> scaling;
  bool teds = false;
  std::optional<TriggerRequest> trigger;
};

// `instruments` is at least 1; readRequest passes 1 when no instrument is named.
std::optional<TriggerRequest> readTrigger(const Arguments& args, std::size_t instruments) {
  const std::vector<std::string> texts = args.texts("trigger");
  if (texts.empty()) {
    // Window options without --trigger are usage errors rather than being ignored.
    for (const char* option : {"pre", "post", "captures"}) {
      if (args.has(option)) throw UsageError(std::string("--") + option + " needs --trigger");
    }
    return std::nullopt;
  }
  // One text applies to all instruments. Otherwise there must be one per instrument: 2 texts for 3
  // instruments is refused.
  if (texts.size() != 1 && texts.size() != instruments) {
    throw UsageError("--trigger is given " + std::to_string(texts.size()) + " times for " +
                     std::to_string(instruments) + (instruments == 1 ? " instrument" : " instruments") +
                     ": give it once for all, or once per instrument");
  }
  TriggerRequest t;
  for (const std::string& text : texts) {
    if (text == "none") {
      t.rules.emplace_back();
      continue;
    }
    try {
      // Parse errors arrive as invalid_argument and are reworded as usage errors.
      t.rules.emplace_back(parseTriggerRule(text));
    } catch (const std::invalid_argument& e) {
      throw UsageError(std::string("--trigger: ") + e.what());
    }
  }
  // Also refuses a single "none", since it would be copied to every instrument.
  if (std::none_of(t.rules.begin(), t.rules.end(), [](const auto& r) { return r.has_value(); })) {
    throw UsageError("--trigger none on every instrument leaves nothing to start a capture");
  }
  // One rule watches every instrument.
  if (t.rules.size() == 1) t.rules.assign(instruments, t.rules.front());
  if (const auto pre = args.number("pre")) {
    if (*pre < 0) throw UsageError("--pre must be 0 or more seconds");
    t.preSeconds = *pre;
  }
  if (const auto post = args.number("post")) {
    // Written as `!(post > 0)`, so 0 and NaN are refused.
    if (!(*post > 0)) throw UsageError("--post must be more than 0 seconds");
    t.postSeconds = *post;
  }
  t.captures = args.count("captures");
  // --captures 0 is refused, so a present count is always at least 1.
  if (t.captures && *t.captures == 0) throw UsageError("--captures must be at least 1");
  return t;
}

RecordRequest readRequest(const Arguments& args) {
  RecordRequest r;
  r.instruments = instrumentChoices(args);
  const auto out = args.text("out");
  // An empty --out is treated as missing.
  if (!out || out->empty()) throw UsageError("--out FILE is required (the HDF5 file to write)");
  if (*out == "-") throw UsageError("--out needs a file: an HDF5 file cannot go to standard output");
  r.out = *out;
  r.force = args.has("force");
  r.limits.seconds = args.number("seconds");
  // Each numeric option is checked at once, so the first bad one is the one reported.
  if (r.limits.seconds && !(*r.limits.seconds > 0)) throw UsageError("--seconds must be greater than 0");
  r.limits.samples = args.count("samples");
  if (r.limits.samples && *r.limits.samples == 0) throw UsageError("--samples must be at least 1");
  r.rate = args.number("rate");
  if (r.rate && !(*r.rate > 0)) throw UsageError("--rate must be a positive number of hertz");
  if (const auto i = args.choice("scaling", kScalingNames)) r.scaling = kScalingModes[*i];
  r.teds = args.has("teds");
  // No named instrument means one session on the first instrument found, so the trigger count is
  // checked against 1.
  r.trigger = readTrigger(args, r.instruments.empty() ? 1 : r.instruments.size());
  return r;
}

// The attributes a trigger adds to the file and to each instrument's group.
std::vector<Attribute> triggerFileAttributes(const TriggerRequest& t) {
  // An unlimited capture count is written as 0.
  return {{"pre_s", t.preSeconds},
          {"post_s", t.postSeconds},
          {"captures_requested", t.captures.value_or(0)}};
}

// "capture 2 (HV36A0042 value>=500 at 12.500208 s): HV36B0007 sample 60001, 4800 + 4800 samples,
// peak 612.5 at 12.61 s, valley 98.2 at 12.31 s"
std::string captureLine(const CaptureReport& r, const std::vector<std::string>& names,
                        const std::vector<std::optional<TriggerRule>>& rules, const std::vector<std::string>& units) {
  // Each snprintf piece is limited to 511 characters and cut off beyond that.
  char text[512];
  const CaptureSummary& s = r.summary;
  std::string line = "capture " + std::to_string(r.number) + " (" + names[r.source] + " " +
                     ruleText(*rules[r.source]) + "): " + names[r.instrument];
  // A capture whose start is missing gets only the header, with no sample or peak figures.
  if (!s.start) return line + " never reached the trigger time";
  std::snprintf(text, sizeof text, " sample %llu at %.6f s, %llu + %llu samples%s",
                static_cast<unsigned long long>(s.start->triggerIndex), s.start->triggerTime,
                static_cast<unsigned long long>(s.preSamples), static_cast<unsigned long long>(s.postSamples),
                s.complete ? "" : " (ended with the run)");
  line += text;
  // Empty for a unitless instrument, otherwise a leading space and the unit, e.g. " kN".
  const std::string unit = units[r.instrument].empty() ? "" : " " + units[r.instrument];
  if (s.peak && s.valley) {
    std::snprintf(text, sizeof text, ", peak %.6g%s at %.6f s, valley %.6g%s at %.6f s", s.peak->value, unit.c_str(),
                  s.peak->time, s.valley->value, unit.c_str(), s.valley->time);
    line += text;
  }
  if (s.gaps > 0) line += ", " + std::to_string(s.gaps) + " gap" + (s.gaps == 1 ? "" : "s");
  return line;
}

constexpr std::size_t kCaptureLinesShown = 20;

// Reports are sorted by capture number, then instrument; stable_sort keeps equal pairs in their
// order. Only captures numbered up to 20 get lines. The first report past that prints the
// remainder once and stops: 25 captures gives "... and 5 more captures in the file".
void printCaptures(const CaptureSink& sink, const std::vector<std::string>& names,
                   const std::vector<std::optional<TriggerRule>>& rules, const std::vector<std::string>& units) {
  const std::uint64_t n = sink.capturesOpened();
  std::fprintf(stderr, "captures: %llu\n", static_cast<unsigned long long>(n));
  std::vector<CaptureReport> reports = sink.reports();
  std::stable_sort(reports.begin(), reports.end(), [](const CaptureReport& a, const CaptureReport& b) {
    return a.number < b.number || (a.number == b.number && a.instrument < b.instrument);
  });
  for (const CaptureReport& r : reports) {
    if (r.number > kCaptureLinesShown) {
      std::fprintf(stderr, "... and %llu more captures in the file\n",
                   static_cast<unsigned long long>(n - kCaptureLinesShown));
      break;
    }
    std::fprintf(stderr, "%s\n", captureLine(r, names, rules, units).c_str());
  }
}

int runRecord(const Invocation& call) {
  const RecordRequest request = readRequest(call.args);
  std::error_code ec;
  // With an error_code, exists returns false instead of throwing when the check itself fails, so
  // the run goes on.
  if (!request.force && std::filesystem::exists(request.out, ec)) {
    return toolFailure(call.command,
                       "\"" + request.out + "\" exists; choose another --out, or add --force to replace it");
  }

  // Before the sessions open, so that a stop request during the opening is kept too; destroyed
  // last, after the sessions and the file are closed.
  const StopSignals stop;
  // Open and configure every instrument before anything is written or started.
  std::vector<Session> sessions(request.instruments.empty() ? 1 : request.instruments.size());
  // Sessions are opened one by one; the first failure returns, and sessions already opened are
  // closed as the vector is destroyed.
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const int rc = request.instruments.empty() ? openSession(call, SessionChoice{}, sessions[i])
                                               : openChoice(call, request.instruments[i], sessions[i]);
    if (rc != kExitOk) return rc;
  }
  std::vector<InstrumentDescription> descriptions(sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const HalvikDaqHandle h = sessions[i].get();
    HalvikDaqDeviceInfo info{};
    // TEDS is applied before configureSession sets the rate and scaling.
    if (request.teds) {
      if (const int rc = applyTeds(call, h); rc != kExitOk) return rc;
    }
    if (const int rc = configureSession(call, h, request.rate, request.scaling, info); rc != kExitOk) return rc;
    std::string action;
    if (const HalvikDaqStatus st = describeInstrument(h, descriptions[i], action); st != HALVIK_DAQ_OK) {
      return reportFailure(call.command, action, st);
    }
    // Recorded per instrument whether TEDS was requested, so the file shows it.
    descriptions[i].attributes.push_back({"teds_applied", request.teds});
  }
  // Checked after all instruments are set up and before the file exists, so a stop here leaves no
  // file.
  if (const int signal = stop.received(); signal != 0) {
    std::fprintf(stderr, "stopped by %s before the recording began\n", stopSignalName(signal));
    return stopExitStatus(signal);
  }

  std::vector<std::string> serials;
  std::vector<HalvikDaqHandle> handles;
  std::vector<double> rates;
  // Parallel vectors indexed by instrument, in the order the instruments were given.
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    serials.push_back(descriptions[i].serial);
    handles.push_back(sessions[i].get());
    rates.push_back(descriptions[i].sampleRateHz);
  }
  // One group name per instrument, used for the file's groups, the progress lines and the
  // messages.
  const std::vector<std::string> names = groupNames(serials);
  if (request.trigger) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Refuses a --post window that holds no sample at some instrument's rate, before any file is
      // made.
      if (windowSamples(request.trigger->postSeconds, rates[i]) == 0) {
        return usageFailure(call.command, "--post " + std::to_string(request.trigger->postSeconds) +
                                              " s holds no sample at " + std::to_string(rates[i]) + " Hz (" +
                                              names[i] + ")");
      }
    }
  }

  // The common origin: the host's clock just before the file is made and the sessions start.
  const Clock::time_point origin = Clock::now();
  // The wall-clock twin of `origin`, written into the file and group start attributes.
  const std::chrono::system_clock::time_point originUtc = std::chrono::system_clock::now();
  std::vector<RecordingGroup> groups;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // Each group also carries the instrument's description attributes, the start attributes and,
    // in trigger mode, its rule text or "none".
    RecordingGroup g{names[i], descriptions[i].sampleRateHz, descriptions[i].unit, descriptions[i].attributes};
    const std::vector<Attribute> start = startAttributes(originUtc);
    g.attributes.insert(g.attributes.end(), start.begin(), start.end());
    if (request.trigger) {
      const std::optional<TriggerRule>& rule = request.trigger->rules[i];
      g.attributes.push_back({"trigger", rule ? ruleText(*rule) : std::string("none")});
    }
    groups.push_back(std::move(g));
  }
  // A plain recording, or (with --trigger) only the captures.
  std::optional<Hdf5Recording> file;
  // Exactly one of `file` or `captureFile` is constructed, depending on --trigger.
  std::optional<Hdf5Captures> captureFile;
  // Declared after captureFile, so it is destroyed before the file it refers to.
  std::optional<CaptureSink> captureSink;
  // The file is created inside this try, so a creation failure exits before any session starts.
  try {
    std::vector<Attribute> fileAttributes = recordingAttributes(originUtc, names);
    if (request.trigger) {
      const std::vector<Attribute> t = triggerFileAttributes(*request.trigger);
      fileAttributes.insert(fileAttributes.end(), t.begin(), t.end());
      captureFile.emplace(request.out, request.force, fileAttributes, groups);
      CaptureSettings settings;
      settings.rules = request.trigger->rules;
      settings.sampleRatesHz = rates;
      settings.preSeconds = request.trigger->preSeconds;
      settings.postSeconds = request.trigger->postSeconds;
      settings.maxCaptures = request.trigger->captures;
      captureSink.emplace(settings, *captureFile);
    } else {
      file.emplace(request.out, request.force, fileAttributes, groups);
    }
  } catch (const std::exception& e) {
    return toolFailure(call.command, e.what());
  }
  // The recorder writes through RecordingSink: the capture sink in trigger mode, the plain
  // recording otherwise.
  RecordingSink& sink = captureSink ? static_cast<RecordingSink&>(*captureSink) : static_cast<RecordingSink&>(*file);
  // Empty in plain mode, so the progress lines show no capture count.
  auto captures = [&]() -> std::optional<std::uint64_t> {
    if (!captureSink) return std::nullopt;
    return captureSink->capturesOpened();
  };

  RecorderOptions options;
  options.limits = request.limits;
  Recorder recorder(handles, rates, sink, options);
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::fprintf(stderr, "recording %s (%s, %.9g Hz, %s) into \"%s\"\n", names[i].c_str(),
                 request.instruments.empty() ? "first found" : request.instruments[i].label().c_str(), rates[i],
                 descriptions[i].unit.c_str(), request.out.c_str());
  }
  // All start messages are printed before acquisition begins at the common origin.
  recorder.start(origin);

  // The meters start at this moment, slightly after `origin`.
  ProgressPrinter printer(names, rates, Clock::now());
  Clock::time_point nextProgress = Clock::now() + printer.interval();
  while (!recorder.readersFinished()) {
    std::this_thread::sleep_for(kPollInterval);
    // Checked every poll; a stop request may be made more than once.
    if (stop.received() != 0) recorder.requestStop();
    // --captures N: the Nth capture is complete.
    if (captureSink && captureSink->limitReached()) recorder.requestStop();
    if (Clock::now() >= nextProgress) {
      printer.print(recorder.progress(), secondsSince(origin), captures());
      nextProgress = Clock::now() + printer.interval();
    }
  }
  // Collects every reader's outcome and the writer's result; the final print then shows the end
  // state.
  Recorder::Result result = recorder.finish();
  printer.print(recorder.progress(), secondsSince(origin), captures());
  std::optional<std::string> writerFailure = result.writerFailure;
  // The file is closed only if the writer did not fail; a close error becomes the writer failure.
  if (!writerFailure) {
    try {
      if (captureFile) {
        captureFile->close();
      } else {
        file->close();
      }
    } catch (const std::exception& e) {
      writerFailure = e.what();
    }
  }
  // With --trigger, written counts the samples in captures.
  if (captureSink) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // In trigger mode, "written" is replaced by the captured sample count so the summary counts
      // samples in captures only.
      result.instruments[i].stats.samplesWritten = captureSink->samplesCaptured(i);
    }
  }
  printSummary(request.out, names, result, secondsSince(origin));
  if (captureSink) {
    std::vector<std::string> units;
    for (const InstrumentDescription& d : descriptions) units.push_back(d.unit);
    printCaptures(*captureSink, names, request.trigger->rules, units);
  }

  int exitStatus = kExitOk;
  // Each later failure overwrites exitStatus, so the last failing instrument's status is returned.
  if (writerFailure) exitStatus = toolFailure(call.command, "writing the file failed: " + *writerFailure);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const InstrumentReader::Outcome& o = result.instruments[i];
    if (o.failure == HALVIK_DAQ_OK) continue;
    exitStatus = reportFailureText(call.command, names[i] + ": " + o.failedAction, o.failure, o.failureText);
  }
  // The stop message and its exit status appear only when nothing else failed.
  if (const int signal = stop.received(); signal != 0 && exitStatus == kExitOk) {
    std::fprintf(stderr, "stopped by %s\n", stopSignalName(signal));
    exitStatus = stopExitStatus(signal);
  }
  return exitStatus;
}

constexpr Command kRecordCommands[] = {
    {{kProgram, "record", "record one or more instruments into one HDF5 file", kRecordOptions, {}, kRecordNotes},
     runRecord},
};

}  // namespace

// Gives the command table to the caller that gathers all commands.
std::span<const Command> recordCommands() { return kRecordCommands; }

}  // namespace cli
