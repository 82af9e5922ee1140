// One instrument of `halvik-daq serve`: its own thread starts the session, reads every sample,
// keeps the live figures and plot columns the pages are sent, hands the samples to a recording
// while one runs, and carries out the page's requests between reads (the rate change, which
// must stop acquisition, among them). Pages only take copies under a short lock and queue
// requests: nothing they do makes the reading wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvik_daq.h"
#include "progress_line.h"
#include "recording_attributes.h"
#include "serve_commands.h"
#include "serve_recording.h"
#include "serve_trace.h"

namespace cli {

// What a page learns of an instrument at one moment.
struct InstrumentView {
  std::string name;   // the group name: the serial made safe, unique among the instruments
  std::string label;  // how it was chosen: "/dev/ttyACM0", "the simulator"
  std::string model;
  std::string serial;
  std::string unit;
  bool simulated = false;
  double rateHz = 0.0;
  std::vector<double> rates;  // the session's own
  std::uint64_t run = 0;      // grows at every start: the plot's times begin again
  std::string state;          // "starting", "running", "changing rate", "failed", "stopped"
  // The failure that stopped the instrument, when state is "failed".
  std::string failedAction, statusName, failureText, failureMeaning;
  std::int32_t failureStatus = 0;

  LiveFigures figures;
  double achievedHz = 0.0;
  std::uint64_t dropped = 0;
  std::uint64_t invalid = 0;
  double tareOffset = 0.0;

  // The latest recording of this instrument, if any.
  struct Recording {
    std::string path;
    std::string state;  // "recording", "finishing", "saved", "failed"
    std::uint64_t written = 0;
    std::uint64_t lost = 0;
    std::size_t backlog = 0;
    std::string failure;
  };
  std::optional<Recording> recording;

  double columnSeconds = 0.0;
  std::vector<PlotColumn> columns;  // since the sequence asked for
};

struct ServeSettings {
  std::filesystem::path recordingDir;
  double plotSeconds = 10.0;  // the page's window; the columns kept cover it at the highest rate
  std::size_t plotColumns = 2400;
};

class ServedInstrument {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the instrument's thread when a request is done: ok, and a text for the page.
  using Reply = std::function<void(bool ok, const std::string& text)>;

  // The handle stays owned by the caller and must outlive this object. `description` is the
  // instrument as read before acquisition (for the recordings' attributes).
  ServedInstrument(HalvikDaqHandle handle, std::string name, std::string label, InstrumentDescription description,
                   ServeSettings settings);
  // Stops as stop() does.
  ~ServedInstrument();
  ServedInstrument(const ServedInstrument&) = delete;
  ServedInstrument& operator=(const ServedInstrument&) = delete;

  void start();
  // Ends a recording in progress (its file complete), stops acquisition and the thread.
  void stop();

  // Any thread: queue a checked request; `reply` is called once, on the instrument's thread.
  void submit(const PageRequest& request, Reply reply);
  // Any thread: the view, with the plot columns from sequence `fromColumn` on.
  InstrumentView view(std::uint64_t fromColumn) const;

 private:
  struct Pending {
    PageRequest request;
    Reply reply;
  };
  struct Tare {
    Reply reply;
    std::size_t needed = 1;  // valid samples to average
    std::size_t count = 0;
    double sum = 0.0;
    Clock::time_point deadline;
  };

  void run() noexcept;
  bool startAcquisition();
  void readOnce();
  void take(std::size_t n);
  void pollStats();
  void handle(Pending& p);
  void changeRate(double hz, const Reply& reply);
  void startRecording(const Reply& reply);
  void stopRecording(const Reply& reply);
  void finishTare(bool timedOut);
  void drainAfterStop();
  void failed(const char* action, HalvikDaqStatus status);
  void endRecording(std::int32_t failureStatus);
  void checkRecording();

  const HalvikDaqHandle handle_;
  const ServeSettings settings_;
  std::thread thread_;
  std::atomic<bool> stopRequested_{false};

  std::mutex requestsMutex_;
  std::condition_variable requestsChanged_;
  std::deque<Pending> requests_;  // requestsMutex_

  // Reader thread only.
  InstrumentDescription description_;
  double startCallSeconds_ = 0.0;
  bool acquiring_ = false;
  std::optional<Tare> tare_;
  std::unique_ptr<LiveRecording> recording_;
  bool recordingClosed_ = false;  // stopped, its writer finishing
  std::uint64_t droppedAtRecordingStart_ = 0;
  Clock::time_point nextStatsPoll_{};
  RateMeter rateMeter_;
  SampleBatch buffer_;

  mutable std::mutex viewMutex_;
  InstrumentView view_;  // viewMutex_, without columns
  LiveTrace trace_;      // viewMutex_
};

}  // namespace cli
