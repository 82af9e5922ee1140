// The options and notes of `halvik-daq record`, shared by the command and by the builds without
// HDF5, which accept the same words and say that recording is not in them.
#pragma once

#include <string_view>

#include "cli.h"
#include "instrument_choice.h"

namespace cli {

// The record command's option table. The first three entries are the shared instrument-selection
// options, and the rest belong to recording. Each entry gives a long name, a one-letter form (0
// for none), whether a value follows, the value's placeholder in the help, and the help text.
// --seconds counts each instrument's own sample time, not host time. --pre, --post and --captures
// only mean something together with --trigger. The trigger's value accepts one level comparison
// and an optional hysteresis after a comma.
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
    {"trigger", 0, Takes::Value, "EXPR",
     "store only captures: value>=LEVEL, value<=LEVEL or abs(value)>=LEVEL[,hysteresis=H]; once, or once per "
     "instrument (none: it only follows)",
     true},
    {"pre", 0, Takes::Value, "S", "with --trigger: seconds of samples kept before each trigger sample (default 0)"},
    {"post", 0, Takes::Value, "S", "with --trigger: seconds of samples from each trigger sample on (default 1)"},
    {"captures", 0, Takes::Value, "N", "with --trigger: stop once N captures are complete"},
};

// Help text printed with the options, broken into lines with explicit newlines and into paragraphs
// with blank lines. Worked figures that follow from it: at 4800 Hz, --pre 0.25 --post 1 keeps
// round(0.25 x 4800) = 1200 samples before each trigger sample and 4800 from it on.
// value>=2,hysteresis=0.1 fires at the first sample at or above 2 after a sample below 1.9. A
// recording ended by SIGTERM (signal 15) exits with status 143. Group names come from serials, and
// the capture groups are numbered with four digits from capture_0001.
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
    "exit status is 1.\n\n"
    "With --trigger only captures are stored, and nothing while the trigger waits. A capture begins\n"
    "at the trigger sample: the first sample at or past LEVEL after the value was beyond the\n"
    "hysteresis on the other side (value>=LEVEL: below LEVEL-H; value<=LEVEL: above LEVEL+H;\n"
    "abs(value)>=LEVEL: a magnitude below LEVEL-H), and holds round(pre x rate) samples before it\n"
    "and round(post x rate) from it on. Samples flagged alarm or not finite never trigger. After a\n"
    "capture the trigger fires again at the next crossing after its post window. One --trigger\n"
    "watches every instrument; repeated, the Nth watches the Nth instrument (every --port, then\n"
    "every --serial, then every --simulator; none for one that only follows). The earliest\n"
    "crossing starts the capture on every instrument: each captures the same time window, from its\n"
    "own first sample at or after the trigger's time. Each capture is a group capture_0001, ... of\n"
    "each instrument's group, with its samples, its gaps, and the trigger index, time, level,\n"
    "direction, pre and post counts, peak and valley as attributes; fewer pre samples only when the\n"
    "run had not yet seen that many, and a run that ends inside a post window keeps that capture\n"
    "with complete=0. A pre window may reach into the previous capture: such samples are in both.\n";

}  // namespace cli
