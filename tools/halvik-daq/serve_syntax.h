// The options and notes of `halvik-daq serve`, shared by the command and by the builds without
// a web server library, which accept the same words and say that serving is not in them.
#pragma once

#include <string_view>

#include "cli.h"
#include "instrument_choice.h"

namespace cli {

// The same address and port as ServerOptions' defaults; the loopback address keeps the page to
// this machine, as the --listen help text says.
inline constexpr std::string_view kDefaultListen = "127.0.0.1:8360";

// The shared instrument-choosing options come first, then serve's own four, each of which takes a
// value.
inline constexpr Option kServeOptions[] = {
    kPortsOption,
    kSerialsOption,
    kSimulatorsOption,
    {"listen", 0, Takes::Value, "ADDR:PORT",
     "where the page is served (default 127.0.0.1:8360, this machine only; 0.0.0.0:PORT for the lab network; "
     "port 0 picks a free one)"},
    {"dir", 0, Takes::Value, "DIR",
     "the directory recordings started from the page go into (default: the current one)"},
    {"rate", 0, Takes::Value, "HZ",
     "sample rate of every instrument at start; one of the sessions' (halvik-daq rates)"},
    {"scaling", 0, Takes::Value, "MODE", "auto, nameplate, portable or raw (converter codes)"},
};

// Several promises here are kept by code elsewhere. The min/max columns are LiveTrace's. The rule
// that alarm-flagged samples are left out of the plot is validSample's. The exit status is
// stopExitStatus's 128 plus the signal, as StopSignals records the first request.
inline constexpr std::string_view kServeNotes =
    "Serves a live view of the instruments to web browsers: per instrument the value with its unit,\n"
    "the rate achieved, dropped and invalid counts, flags seen, peak and valley, and a plot of the\n"
    "last 10 s drawn as the minimum and maximum of each pixel column, so a one-sample spike shows\n"
    "at any rate. From the page: tare, clear the tare, change the rate (from the instrument's own\n"
    "list), and start and stop a recording into an HDF5 file (the layout of 'halvik-daq record',\n"
    "one group) in DIR, named by the tool: SERIAL_YYYYMMDDTHHMMSSZ.h5. An instrument that fails or\n"
    "is unplugged shows so on the page with the message's meaning, and can be restarted there.\n\n"
    "The first line on stdout is the page's address, with an access token drawn at random at every\n"
    "start: every request without it is refused, as is a WebSocket from another site's page. With\n"
    "--listen on a network address anyone who has the address with its token can use the page:\n"
    "give it only to those who may tare and record. Several pages may be open at once; a slow one\n"
    "skips updates and never holds up the instruments or the other pages.\n\n"
    "Runs until Ctrl-C, SIGTERM or SIGHUP, which finish any recording in progress (file complete)\n"
    "and end with exit status 128 + the signal's number.\n";

}  // namespace cli
