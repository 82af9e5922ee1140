# The C++ examples against the built-in simulator: stream_stats counts what it streamed,
# batches prints one line per batch of N samples in order, and the example of docs/cpp.md
# reads its 4800 samples. Run with -DSTREAM_STATS=... -DBATCHES=... -DDOC_EXAMPLE=....
cmake_minimum_required(VERSION 3.25)
set(failures "")

# Half a second at 4800 Hz: every sample, none lost.
execute_process(COMMAND "${STREAM_STATS}" 0.5 4800 sim RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  string(APPEND failures "stream_stats exited ${rc}:\n${out}${err}\n")
endif()
if(NOT out MATCHES "^samples: 2400 \\(4800 Hz, N\\)\nmean: [^\n]+\nmin: [^\n]+\nmax: [^\n]+\ngaps: 0\nreceived: ([0-9]+) dropped: 0\n$")
  string(APPEND failures "stream_stats printed:\n${out}\n")
elseif(CMAKE_MATCH_1 LESS 2400)
  string(APPEND failures "stream_stats: the session received ${CMAKE_MATCH_1} samples, fewer than it read\n")
endif()

# A rate the simulator does not offer: the library's status, text and meaning.
execute_process(COMMAND "${STREAM_STATS}" 0.5 1234 sim RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES
   "^stream_stats: HALVIK_DAQ_ERROR_INVALID_ARGUMENT \\(-1\\): Unsupported sample rate for this session[^\n]*\n  meaning: This session does not offer the requested rate\\.")
  string(APPEND failures "stream_stats at 1234 Hz exited ${rc}:\n${err}\n")
endif()

# Five batches of 480, numbered in order, each starting after the one before.
execute_process(COMMAND "${BATCHES}" 480 5 sim RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  string(APPEND failures "batches exited ${rc}:\n${out}${err}\n")
endif()
string(REGEX MATCHALL "batch [0-9]+: 480 samples from t = [0-9.e+-]+ s" lines "${out}")
list(LENGTH lines n)
if(n LESS 5 OR NOT out MATCHES "\nended with [0-9]+ samples of an unfinished batch\n$")
  string(APPEND failures "batches printed:\n${out}\n")
else()
  set(index 0)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^batch ([0-9]+): .* t = ([0-9.e+-]+) s$" "\\1;\\2" fields "${line}")
    list(GET fields 0 number)
    list(GET fields 1 t)
    if(NOT number EQUAL index)
      string(APPEND failures "batch ${index} printed as ${number}\n")
    endif()
    if(index GREATER 0 AND NOT previous LESS t)
      string(APPEND failures "batch ${index} starts at t = ${t} s, not after batch ${number} - 1 (${previous} s)\n")
    endif()
    set(previous "${t}")
    math(EXPR index "${index} + 1")
  endforeach()
endif()

execute_process(COMMAND "${DOC_EXAMPLE}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^4800 samples, last [-0-9.e+]+ N\n$")
  string(APPEND failures "the example of docs/cpp.md exited ${rc}:\n${out}${err}\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
