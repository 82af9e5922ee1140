# Each layer sees only its own headers and those of the layers below it: an include that runs up
# the layers fails to compile, one that runs down compiles. Each probe is a one-line file
# compiled with the compile command of a real source file of the layer (its include roots and
# definitions), taken from compile_commands.json.
# Run with -DSOURCE_DIR=... -DBINARY_DIR=...
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE_DIR BINARY_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
set(database "${BINARY_DIR}/compile_commands.json")
if(NOT EXISTS "${database}")
  message(FATAL_ERROR "${database} is missing (CMAKE_EXPORT_COMPILE_COMMANDS)")
endif()

set(work "${BINARY_DIR}/script_tests/layer_includes")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

file(READ "${database}" db)
string(JSON entries LENGTH "${db}")
math(EXPR last "${entries} - 1")

# layer source file | header it includes | refused or compiles
set(cases
  "src/core/units.cpp|vx3600/protocol/frame.h|refused"
  "src/core/units.cpp|halvik_daq.h|refused"
  "src/core/units.cpp|core/records.h|compiles"
  "src/vx3600/protocol/frame.cpp|vx3600/driver/transport.h|refused"
  "src/vx3600/protocol/frame.cpp|core/records.h|compiles"
  "src/vx3600/driver/instrument_link.cpp|sim/simulator.h|refused"
  "src/vx3600/driver/instrument_link.cpp|halvik_daq.h|refused"
  "src/vx3600/driver/instrument_link.cpp|vx3600/emulator/emulator.h|refused"
  "src/vx3600/driver/instrument_link.cpp|vx3600/protocol/frame.h|compiles"
  "src/sim/simulator.cpp|vx3600/driver/transport.h|refused"
  "src/sim/simulator.cpp|core/records.h|compiles"
  "src/vx3600/emulator/replies.cpp|vx3600/driver/transport.h|refused"
  "src/vx3600/emulator/replies.cpp|vx3600/protocol/frame.h|compiles"
  "src/capi/library.cpp|vx3600/emulator/emulator.h|refused"
  "src/capi/library.cpp|vx3600/driver/transport.h|compiles")

set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 source)
  list(GET fields 1 header)
  list(GET fields 2 expected)

  set(command "")
  foreach(i RANGE ${last})
    string(JSON file GET "${db}" ${i} file)
    if(file STREQUAL "${SOURCE_DIR}/${source}")
      string(JSON command GET "${db}" ${i} command)
      string(JSON directory GET "${db}" ${i} directory)
      break()
    endif()
  endforeach()
  if(command STREQUAL "")
    string(APPEND failures "${source}: not in ${database}\n")
    continue()
  endif()

  math(EXPR index "${index} + 1")
  set(probe "${work}/probe_${index}.cpp")
  file(WRITE "${probe}" "#include \"${header}\"\n")
  separate_arguments(args UNIX_COMMAND "${command}")
  # The layer's flags, the probe in place of the source, and no object written.
  list(FIND args "-o" at)
  if(at GREATER_EQUAL 0)
    math(EXPR next "${at} + 1")
    list(REMOVE_AT args ${at} ${next})
  endif()
  list(TRANSFORM args REPLACE "^${SOURCE_DIR}/${source}$" "${probe}")
  list(FILTER args EXCLUDE REGEX "^-(c|MD|MF|MT)$|\\.d$|\\.o(bj)?$")
  execute_process(COMMAND ${args} -fsyntax-only WORKING_DIRECTORY "${directory}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)

  if(expected STREQUAL "compiles" AND NOT rc EQUAL 0)
    string(APPEND failures "${source} should see ${header} but does not:\n${err}\n")
  elseif(expected STREQUAL "refused")
    if(rc EQUAL 0)
      string(APPEND failures "${source} sees ${header}, a header of a layer above it\n")
    elseif(NOT err MATCHES "${header}: No such file or directory")
      string(APPEND failures "${source} including ${header} failed for another reason:\n${err}\n")
    endif()
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "layer includes: every upward include refused, every downward one compiles")
