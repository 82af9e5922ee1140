// halvik-daq stream: acquire samples and write them as CSV.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "instrument.h"
#include "recording_metadata.h"
#include "stop_signals.h"
#include "terminal.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// The most samples asked for per read, so at most this many rows are written between the checks
// for write errors, the give-up time and progress.
constexpr std::uint32_t kChunk = 4096;
// Each read waits at most this long, so even with no samples arriving the loop rechecks stop
// signals, the give-up time and progress about ten times a second.
constexpr std::uint32_t kReadTimeoutMs = 100;
// How long past the requested duration a capture waits for its last samples before giving up.
constexpr auto kLateSamplesAllowance = std::chrono::seconds(10);
// The shortest time between two progress updates on stderr.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);

// The data's destination: a file the command owns and closes, or standard output.
class Output {
 public:
  // Starts as unowned standard output; open only switches to a file. Copying is deleted so a file
  // is closed by one object only.
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Closing in the destructor covers early returns; runStream calls close itself to learn of
  // failure, after which this call does nothing.
  ~Output() { close(); }

  // "-" is standard output. False (with errno set) when the file cannot be created.
  bool open(const std::string& path) {
    // "-" leaves file_, owned_ and name_ at their standard-output defaults.
    if (path == "-") return true;
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return false;
    owned_ = true;
    name_ = "\"" + path + "\"";
    return true;
  }
  std::FILE* file() const { return file_; }
  bool isStdout() const { return !owned_; }
  const std::string& name() const { return name_; }
  // Flushes and, for a file, closes it. False when anything written was lost.
  bool close() {
    if (file_ == nullptr) return true;
    // ferror also catches an error from an earlier write that this flush alone would not report.
    bool ok = std::fflush(file_) == 0 && std::ferror(file_) == 0;
    // fclose runs even after a failed flush so the handle is released; standard output is flushed
    // but never closed.
    if (owned_) ok = std::fclose(file_) == 0 && ok;
    // Cleared so a second close, such as the destructor's, returns true without touching the
    // stream.
    file_ = nullptr;
    return ok;
  }

 private:
  std::FILE* file_ = stdout;
  bool owned_ = false;
  std::string name_ = "standard output";
};

struct StreamRequest {
  std::optional<double> seconds;
  std::optional<std::uint64_t> samples;
  std::optional<double> rate;
  std::optional<HalvikDaqScalingMode> scaling;
  bool teds = false;
  std::optional<double> tareSeconds;  // 0: the newest value
  std::string out = "-";
};

// Throws UsageError for values out of range; the !(x > 0) tests also reject NaN.
StreamRequest readRequest(const Arguments& args) {
  StreamRequest r;
  r.seconds = args.number("seconds");
  if (r.seconds && !(*r.seconds > 0)) throw UsageError("--seconds must be greater than 0");
  r.samples = args.count("samples");
  // --samples 0 is refused, so a set count always ends after at least one row.
  if (r.samples && *r.samples == 0) throw UsageError("--samples must be at least 1");
  r.rate = args.number("rate");
  if (r.rate && !(*r.rate > 0)) throw UsageError("--rate must be a positive number of hertz");
  if (const auto i = args.choice("scaling", kScalingNames)) r.scaling = kScalingModes[*i];
  r.teds = args.has("teds");
  if (const auto tare = args.text("tare")) {
    // A bare --tare gives 0, the newest value; otherwise the number must lie in 0 to 10 inclusive,
    // so --tare=2.5 passes and --tare=11 or --tare=abc is refused.
    const auto v = tare->empty() ? std::optional<double>(0.0) : halvik::cmdline::parseNumber(*tare);
    if (!v || !(*v >= 0 && *v <= 10)) throw UsageError("--tare=SECONDS takes a number from 0 to 10, got \"" + *tare + "\"");
    r.tareSeconds = *v;
  }
  if (const auto out = args.text("out")) {
    if (out->empty()) throw UsageError("--out needs a file name, or - for standard output");
    r.out = *out;
  }
  return r;
}

int runStream(const Invocation& call) {
  const SessionChoice choice = sessionChoice(call.args);
  const StreamRequest request = readRequest(call.args);

  // Before the session opens, so that a stop request during the opening is kept too; destroyed
  // last, after the session and the file are closed.
  const StopSignals stop;
  Session session;
  if (const int rc = openSession(call, choice, session); rc != kExitOk) return rc;
  HalvikDaqHandle h = session.get();
  HalvikDaqStatus st = HALVIK_DAQ_OK;
  HalvikDaqDeviceInfo info{};
  // The TEDS nameplate is applied before configureSession, so rate and scaling are set with it in
  // place.
  if (request.teds) {
    if (const int rc = applyTeds(call, h); rc != kExitOk) return rc;
  }
  if (const int rc = configureSession(call, h, request.rate, request.scaling, info); rc != kExitOk) return rc;

  Output out;
  // On failure open leaves errno from fopen for strerror to describe.
  if (!out.open(request.out)) {
    return toolFailure(call.command, "cannot create \"" + request.out + "\": " + std::strerror(errno));
  }
  // A 64 KiB full buffer for the data. out is declared first and so is destroyed after this
  // vector, but every path below calls out.close() before returning, so the buffer is never used
  // once freed.
  std::vector<char> buffer(1 << 16);
  std::setvbuf(out.file(), buffer.data(), _IOFBF, buffer.size());
  std::fprintf(out.file(), "time_s,value,raw,flags\n");

  const Clock::time_point started = Clock::now();
  int exitStatus = kExitOk;
  std::string endedBy;
  // Ends the capture with a library failure: reported at once, the data so far still kept.
  auto fail = [&](std::string_view action, HalvikDaqStatus status) {
    exitStatus = reportFailure(call.command, action, status);
    endedBy = std::string("failure ").append(action);
  };

  RecordingMetadata metadata;
  // Metadata exists only for a file: an empty path means no JSON; metadataPathFor gives the path
  // beside the data, FILE.json per the notes.
  const std::string metadataPath = out.isStdout() ? std::string() : metadataPathFor(request.out);
  if (!out.isStdout()) metadata.dataFile = std::filesystem::path(request.out).filename().string();
  metadata.started = std::chrono::system_clock::now();
  metadata.tedsApplied = request.teds;
  // A signal during opening skips the start; the loop below then never runs and the summary
  // reports 0 rows.
  if (!stop.received()) {
    if ((st = halvik_daq_start(h)) != HALVIK_DAQ_OK) fail("starting acquisition", st);
  }
  // A tare failure ends the capture before any rows; on success the offset is shown in the
  // session's unit.
  if (exitStatus == kExitOk && request.tareSeconds && !stop.received()) {
    double offset = 0.0;
    if ((st = halvik_daq_tare(h, *request.tareSeconds, &offset)) != HALVIK_DAQ_OK) {
      fail("taring", st);
    } else {
      std::fprintf(stderr, "tare offset: %.9g %s\n", offset, info.unit);
    }
  }
  // The settings in force once acquisition runs, tare included.
  if (exitStatus == kExitOk && (st = halvik_daq_get_info(h, &metadata.info)) != HALVIK_DAQ_OK) {
    fail("reading the device information", st);
  }
  if (exitStatus == kExitOk && (st = halvik_daq_get_sensor(h, &metadata.sensor)) != HALVIK_DAQ_OK) {
    fail("reading the sensor nameplate", st);
  }
  // Written once before any samples, so a capture cut short still leaves its JSON; it is written
  // again at the end with finished set and the counts.
  if (exitStatus == kExitOk && !metadataPath.empty() && !writeTextFile(metadataPath, metadataJson(metadata))) {
    exitStatus = toolFailure(call.command, "cannot write \"" + metadataPath + "\": " + std::strerror(errno));
    endedBy = "failure writing the metadata";
  }

  // Progress only on a terminal, and never on the one the data goes to.
  const bool progress = isTerminal(stderr) && !(out.isStdout() && isTerminal(stdout));
  std::vector<HalvikDaqSample> chunk(kChunk);
  std::uint64_t rows = 0;
  double firstTime = 0.0;
  double lastTime = 0.0;
  // A failure above skips the loop but still falls through to stopping, closing and the summary.
  bool done = exitStatus != kExitOk;
  int writeErrno = 0;  // set when writing the data failed
  Clock::time_point nextProgress = Clock::now() + kProgressInterval;
  // For --seconds 5 the capture gives up 15 s after this point, 5 s plus the 10 s allowance;
  // without --seconds it never does.
  const Clock::time_point giveUp =
      request.seconds
          ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*request.seconds)) +
                kLateSamplesAllowance
          : Clock::time_point::max();
  while (!done && !stop.received()) {
    std::uint32_t n = 0;
    // n may be anything up to kChunk; a failed read prints a newline first so the failure message
    // does not land on the progress line.
    if ((st = halvik_daq_read(h, chunk.data(), kChunk, &n, kReadTimeoutMs)) != HALVIK_DAQ_OK) {
      if (progress) std::fputc('\n', stderr);
      fail("reading samples", st);
      break;
    }
    for (std::uint32_t i = 0; i < n && !done; ++i) {
      const HalvikDaqSample& s = chunk[i];
      // The first row's time is the origin for the duration test and the achieved rate.
      if (rows == 0) firstTime = s.time_s;
      // The duration is counted in sample time, so a capture holds exactly rate × seconds rows.
      if (request.seconds && s.time_s - firstTime >= *request.seconds) {
        done = true;
        endedBy = "duration";
        break;
      }
      std::fprintf(out.file(), "%.9f,%.9g,%d,%u\n", s.time_s, s.value, static_cast<int>(s.raw),
                   static_cast<unsigned>(s.flags));
      lastTime = s.time_s;
      ++rows;
      // Rows are counted, so with both --seconds and --samples, whichever limit comes first ends
      // the capture.
      if (request.samples && rows >= *request.samples) {
        done = true;
        endedBy = "sample count";
      }
    }
    // Errors are checked once per chunk; errno then may not come from the write, so EIO stands in
    // when it is zero.
    if (std::ferror(out.file())) {
      writeErrno = errno != 0 ? errno : EIO;
      endedBy = "failure writing the data";
      break;
    }
    const Clock::time_point now = Clock::now();
    // Checked after each read, so a device that goes silent still ends the capture, at most one
    // read timeout past the deadline.
    if (now >= giveUp) {
      std::fprintf(stderr, "%shalvik-daq stream: samples stopped arriving; ending the capture early\n",
                   progress ? "\n" : "");
      done = true;
      endedBy = "samples stopped arriving";
    }
    if (progress && now >= nextProgress) {
      std::fprintf(stderr, "\r%llu samples, %.1f s", static_cast<unsigned long long>(rows),
                   std::chrono::duration<double>(now - started).count());
      nextProgress = now + kProgressInterval;
    }
  }
  // Ends the progress line; the failure paths have already printed their newline.
  if (progress && exitStatus == kExitOk) std::fputc('\n', stderr);

  // Stopping and closing run on every path, so that the instrument stops streaming and every
  // row written so far reaches the file complete.
  const HalvikDaqStatus stopStatus = halvik_daq_stop(h);
  // A stop failure is reported only when nothing failed earlier, so the first failure's status and
  // ending are kept.
  if (stopStatus != HALVIK_DAQ_OK && exitStatus == kExitOk) fail("stopping acquisition", stopStatus);
  HalvikDaqStats stats{};
  const HalvikDaqStatus statsStatus = halvik_daq_get_stats(h, &stats);
  // A close failure is recorded only when no write error came first, keeping the earlier errno.
  if (!out.close() && writeErrno == 0) writeErrno = errno != 0 ? errno : EIO;
  if (writeErrno != 0) {
    // The toolFailure status is not used: an earlier failure's exit status stays, otherwise
    // kExitFailure.
    toolFailure(call.command, "writing the samples to " + out.name() + " failed: " + std::strerror(writeErrno));
    if (exitStatus == kExitOk) exitStatus = kExitFailure;
  }

  const int signal = stop.received();
  // A signal names the ending only when nothing failed; otherwise the failure stays as endedBy.
  if (signal != 0 && exitStatus == kExitOk) endedBy = stopSignalName(signal);
  bool metadataWritten = false;
  // The final JSON is written only when there is a metadata path and metadata.info.resource is
  // non-empty.
  if (!metadataPath.empty() && metadata.info.resource[0] != '\0') {
    metadata.finished = true;
    metadata.samplesWritten = rows;
    metadata.haveStats = statsStatus == HALVIK_DAQ_OK;
    metadata.stats = stats;
    // With no failure, signal, duration or count, "end of data" is recorded.
    metadata.endedBy = endedBy.empty() ? "end of data" : endedBy;
    metadataWritten = writeTextFile(metadataPath, metadataJson(metadata));
    if (!metadataWritten) {
      toolFailure(call.command, "cannot write \"" + metadataPath + "\": " + std::strerror(errno));
      if (exitStatus == kExitOk) exitStatus = kExitFailure;
    }
  }

  std::fprintf(stderr, "written: %llu samples (%s)\n", static_cast<unsigned long long>(rows), info.unit);
  if (statsStatus == HALVIK_DAQ_OK) {
    std::fprintf(stderr, "received: %llu  dropped: %llu  invalid: %llu\n",
                 static_cast<unsigned long long>(stats.samples_received),
                 static_cast<unsigned long long>(stats.samples_dropped),
                 static_cast<unsigned long long>(stats.samples_invalid));
  }
  // rows − 1 intervals over the time span: 4800 rows from 0 to 0.999792 s give 4799 / 0.999792 =
  // 4800 Hz.
  if (rows >= 2 && lastTime > firstTime) {
    std::fprintf(stderr, "achieved rate: %.3f Hz (nominal %.9g Hz)\n",
                 static_cast<double>(rows - 1) / (lastTime - firstTime), info.sample_rate_hz);
  }
  if (metadataWritten) std::fprintf(stderr, "metadata: %s\n", metadataPath.c_str());
  // The signal's exit status replaces success only; a failure's status is kept.
  if (signal != 0 && exitStatus == kExitOk) {
    std::fprintf(stderr, "stopped by %s\n", stopSignalName(signal));
    exitStatus = stopExitStatus(signal);
  }
  return exitStatus;
}

constexpr Option kStreamOptions[] = {
    kPortOption,
    kSimulatorOption,
    {"seconds", 0, Takes::Value, "S", "stop after S seconds of samples (sample time, so rate × S rows)"},
    {"samples", 0, Takes::Value, "N", "stop after N samples"},
    {"rate", 0, Takes::Value, "HZ", "sample rate; one of the session's (halvik-daq rates --port/--simulator)"},
    {"scaling", 0, Takes::Value, "MODE", "auto, nameplate, portable or raw (converter codes)"},
    kTedsOption,
    {"tare", 0, Takes::OptionalValue, "SECONDS",
     "zero the reading after the start: the newest value, or the mean over SECONDS (0 to 10)"},
    {"out", 'o', Takes::Value, "FILE", "write the CSV to FILE; - is standard output (the default)"},
};

constexpr std::string_view kStreamNotes =
    "The CSV's first line is its header: time_s,value,raw,flags (seconds since the start, the\n"
    "scaled and tared value, the converter code, the flag bits). Without --seconds and --samples\n"
    "the capture runs until Ctrl-C. Progress goes to the terminal on stderr, never into the data;\n"
    "the summary follows on stderr. With --out FILE, FILE.json beside it holds the recording's\n"
    "metadata: instrument, serial, firmware, rate, unit, scaling, nameplate, tare, start time\n"
    "(UTC), SDK version, and at the end the sample counts and what ended it.\n\n"
    "Without --rate the instrument keeps the rate it was last set to, by this tool or any other\n"
    "program (the simulator starts at 4800 Hz); the rate used is in the summary and in FILE.json.\n\n"
    "Ctrl-C, SIGTERM and SIGHUP end the capture cleanly: the last row is complete, the file is\n"
    "closed, the summary printed, and the exit status is 128 + the signal's number (130, 143,\n"
    "129). A second one ends the tool at once.\n";

constexpr Command kStreamCommands[] = {
    {{kProgram, "stream", "acquire samples as CSV to a file or standard output", kStreamOptions, {}, kStreamNotes},
     runStream},
};

}  // namespace

// The stream command's entry for the CLI's command table.
std::span<const Command> streamCommands() { return kStreamCommands; }

}  // namespace cli
