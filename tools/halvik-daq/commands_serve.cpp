// halvik-daq serve: a live view of one or more instruments in web browsers.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "cli.h"
#include "instrument.h"
#include "instrument_choice.h"
#include "recording_attributes.h"
#include "serve_access.h"
#include "serve_instrument.h"
#include "serve_server.h"
#include "serve_syntax.h"
#include "stop_signals.h"

namespace cli {
namespace {

// How often the main thread checks for a stop signal while the server runs; it bounds the delay
// between Ctrl-C and shutdown to about 100 ms.
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// The checked serve options. An empty instruments list means none was chosen, and runServe then
// opens a single session on the first instrument found.
struct ServeRequest {
  std::vector<InstrumentChoice> instruments;
  ListenAddress listen;
  std::filesystem::path dir;
  std::optional<double> rate;
  std::optional<HalvikDaqScalingMode> scaling;
};

// Throws UsageError for an address parseListenAddress rejects, an empty --dir, or a rate that is
// zero, negative or NaN; the !(x > 0) form also rejects NaN. --dir defaults to the current
// directory.
ServeRequest readRequest(const Arguments& args) {
  ServeRequest r;
  r.instruments = instrumentChoices(args);
  const std::string listen = args.text("listen").value_or(std::string(kDefaultListen));
  const std::optional<ListenAddress> parsed = parseListenAddress(listen);
  if (!parsed) {
    throw UsageError("--listen takes ADDR:PORT with an IPv4 address and a port (0 to 65535), e.g. 0.0.0.0:8360");
  }
  r.listen = *parsed;
  r.dir = args.text("dir").value_or(".");
  if (r.dir.empty()) throw UsageError("--dir needs a directory");
  r.rate = args.number("rate");
  if (r.rate && !(*r.rate > 0)) throw UsageError("--rate must be a positive number of hertz");
  // args.choice gives an index into kScalingNames, and the mode at the same index of kScalingModes
  // is taken, so both tables must keep one order.
  if (const auto i = args.choice("scaling", kScalingNames)) r.scaling = kScalingModes[*i];
  return r;
}

int runServe(const Invocation& call) {
  const ServeRequest request = readRequest(call.args);
  std::error_code ec;
  // The error_code form keeps the check from throwing: a missing or unreadable path yields false
  // and is reported as not a directory.
  if (!std::filesystem::is_directory(request.dir, ec)) {
    return toolFailure(call.command, "\"" + request.dir.string() + "\" is not a directory (--dir)");
  }
  // One absolute path is made here and given to the instruments' settings, the server options and
  // the startup message alike.
  const std::filesystem::path dir = std::filesystem::absolute(request.dir, ec);

  // Made before any session opens, so a stop request during opening and configuring is still seen
  // by the wait loop below, which then ends at once.
  const StopSignals stop;
  // One session per chosen instrument, or one when none was chosen; the first session that fails
  // to open ends the command with its status.
  std::vector<Session> sessions(request.instruments.empty() ? 1 : request.instruments.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const int rc = request.instruments.empty() ? openSession(call, SessionChoice{}, sessions[i])
                                               : openChoice(call, request.instruments[i], sessions[i]);
    if (rc != kExitOk) return rc;
  }
  // Every session gets the same rate and scaling and is then described; the serials, collected in
  // session order, go to groupNames, whose result is indexed in parallel with sessions.
  std::vector<InstrumentDescription> descriptions(sessions.size());
  std::vector<std::string> serials;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    HalvikDaqDeviceInfo info{};
    if (const int rc = configureSession(call, sessions[i].get(), request.rate, request.scaling, info); rc != kExitOk) {
      return rc;
    }
    std::string action;
    const HalvikDaqStatus st = describeInstrument(sessions[i].get(), descriptions[i], action);
    if (st != HALVIK_DAQ_OK) return reportFailure(call.command, action, st);
    serials.push_back(descriptions[i].serial);
  }
  const std::vector<std::string> names = groupNames(serials);

  // A new access token each run; if making it throws, the command ends before any server exists.
  std::string token;
  try {
    token = newAccessToken();
  } catch (const std::exception& e) {
    return toolFailure(call.command, e.what());
  }

  ServeSettings settings;
  settings.recordingDir = dir;
  // instruments owns the served objects and served lends plain pointers to the same objects to
  // LiveServer; server is declared after both, so it is destroyed before the objects it points to.
  std::vector<std::unique_ptr<ServedInstrument>> instruments;
  std::vector<ServedInstrument*> served;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // The label says how the instrument was chosen, "first found" when no choice was given.
    const std::string label = request.instruments.empty() ? "first found" : request.instruments[i].label();
    instruments.push_back(
        std::make_unique<ServedInstrument>(sessions[i].get(), names[i], label, descriptions[i], settings));
    served.push_back(instruments.back().get());
  }

  ServerOptions options;
  options.address = request.listen.address;
  options.port = request.listen.port;
  options.token = token;
  options.recordingDir = dir.string();
  LiveServer server(served, options);
  try {
    server.start();
  } catch (const std::exception& e) {
    return toolFailure(call.command, e.what());
  }
  // Acquisition begins only after the server started, so a failed start returns with no instrument
  // acquiring.
  for (auto& instrument : instruments) instrument->start();

  // The address alone on stdout, for a script or a test to read; the rest is for people.
  std::printf("%s\n", server.url().c_str());
  // Flushed at once so a script reading a pipe gets the address now, not when a block buffer
  // fills.
  std::fflush(stdout);
  std::fprintf(stderr, "serving %zu instrument%s on %s:%d; recordings go into \"%s\"\n", names.size(),
               names.size() == 1 ? "" : "s", request.listen.address.c_str(), server.port(), dir.string().c_str());
  if (request.listen.address == "0.0.0.0") {
    std::fprintf(stderr, "listening on every interface: from another machine, put this machine's name or address in "
                         "place of 0.0.0.0\n");
  }
  if (!loopbackAddress(request.listen.address)) {
    std::fprintf(stderr,
                 "the page is reachable from the network: anyone with the address and its token can tare and "
                 "record\n");
  }
  std::fprintf(stderr, "open the address above in a browser; Ctrl-C ends\n");

  while (stop.received() == 0) std::this_thread::sleep_for(kPollInterval);
  // The server stops before the instruments, so they finish their recordings and stop acquisition
  // after the server has been stopped.
  server.stop();
  // Each instrument finishes its recording (the file complete) and stops acquisition.
  for (auto& instrument : instruments) instrument->stop();
  // The signal that ended the wait; stopExitStatus turns it into the exit status, 128 plus its
  // number (130 for Ctrl-C).
  const int signal = stop.received();
  std::fprintf(stderr, "stopped by %s\n", stopSignalName(signal));
  return stopExitStatus(signal);
}

constexpr Command kServeCommands[] = {
    {{kProgram, "serve", "a live view of the instruments in web browsers, with tare, rate and recording",
      kServeOptions, {}, kServeNotes},
     runServe},
};

}  // namespace

// The command table for the CLI's registry; this build's serve runs runServe.
std::span<const Command> serveCommands() { return kServeCommands; }

}  // namespace cli
