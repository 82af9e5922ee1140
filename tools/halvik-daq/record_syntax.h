// The options and notes of `halvik-daq record`, shared by the command and by the builds without
// HDF5, which accept the same words and say that recording is not in them.
#pragma once

#include <string_view>

#include "cli.h"
#include "instrument_choice.h"

namespace cli {

inline constexpr Option kRecordOptions[] = {
    kPortsOption,
    kSerialsOption,
    kSimulatorsOption,
    {"out", 'o', Takes::Value, "FILE", "the HDF5 file to write (required)"},
    {"force", 0, Takes::Nothing, "", "replace FILE if it exists"},
    {"seconds", 0, Takes::Value, "S", "stop after S seconds of each instrument's samples (its own sample time)"},
    {"samples", 0, Takes::Value, "N", "stop after N samples of each instrument"},
    {"rate", 0, Takes::Value, "HZ", "sample rate of every instrument; one of the sessions' (halvik-daq rates)"},
    {"scaling", 0, Takes::Value, "MODE", "auto, nameplate, portable or raw (converter codes)"},
    {"teds", 0, Takes::Nothing, "", "scale every instrument by its sensor's TEDS nameplate (not stored)"},
};

inline constexpr std::string_view kRecordNotes =
    "Each instrument is recorded in its own session and thread into a group of FILE named after\n"
    "its serial: extendable, chunked, compressed datasets time_s, value, raw and flags, a table\n"
    "gaps (where samples were lost, how many, and by whom), and attributes describing the\n"
    "instrument, its nameplate and TEDS, the start (start_utc) and the statistics. time_s counts\n"
    "from one common start on the host's clock, so the instruments' times line up. Without any\n"
    "instrument option: the first instrument found on USB, else the simulator.\n\n"
    "The file is readable while it is written (HDF5 single-writer/multiple-reader mode; in Python\n"
    "halvik_daq.load(FILE)) and is flushed twice a second: a recorder that is killed leaves a valid\n"
    "file without at most the last second. Writing never holds acquisition back: if the writer\n"
    "falls behind, the progress line says LOST and the file counts the samples and marks the gap.\n\n"
    "Progress goes to stderr, a line per instrument: samples, rate achieved, samples the SDK\n"
    "dropped, the writer's backlog. Without --seconds and --samples the recording runs until\n"
    "Ctrl-C, SIGTERM or SIGHUP, which end it cleanly (file complete, summary printed, exit status\n"
    "128 + the signal's number). An instrument that fails ends its part; the others go on, and the\n"
    "exit status is 1.\n";

}  // namespace cli
