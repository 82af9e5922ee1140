# halvik-daq teds over the built-in simulator, which has no TEDS: the summary says so and
# --apply fails with the library's status and text. Run with -DTOOL=<path of halvik-daq>.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED TOOL)
  message(FATAL_ERROR "TOOL is not set")
endif()

set(failures "")

execute_process(COMMAND "${TOOL}" teds RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "TEDS: not available on this session\n")
  string(APPEND failures "`halvik-daq teds`: exit ${rc}, output [${out}${err}]\n")
endif()

execute_process(COMMAND "${TOOL}" teds --apply RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1 OR NOT err MATCHES
   "halvik_daq_apply_teds failed: HALVIK_DAQ_ERROR_UNSUPPORTED \\(-7\\): TEDS is not available on this session")
  string(APPEND failures "`halvik-daq teds --apply`: exit ${rc}, output [${out}${err}]\n")
endif()

execute_process(COMMAND "${TOOL}" teds --aply RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2)
  string(APPEND failures "`halvik-daq teds --aply`: exit ${rc}, expected the usage status 2\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
