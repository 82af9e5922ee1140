# halvik-daq teds over the built-in simulator, which has no TEDS: the summary says so and
# --apply fails with the library's status and text. Run with -DTOOL=<path of halvik-daq>.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/support/tool_checks.cmake)

run(0 out teds --simulator)
expect_equal("teds on the simulator" "${out}" "TEDS: not available on this session\n")

run(1 out teds --simulator --apply)
expect_match("teds --apply on the simulator" "${out_err}"
  "^halvik-daq teds: applying the TEDS nameplate failed \\(HALVIK_DAQ_ERROR_UNSUPPORTED, -7\\): TEDS is not available on this session\n  meaning: ")

# --teds of the commands that acquire fails the same way, before anything is written.
set(capture "${BINARY_DIR}/teds_test_capture.csv")
file(REMOVE "${capture}")
run(1 out stream --simulator --teds --samples 1 --out "${capture}")
expect_match("stream --teds on the simulator" "${out_err}"
  "^halvik-daq stream: applying the TEDS nameplate failed \\(HALVIK_DAQ_ERROR_UNSUPPORTED, -7\\): TEDS is not available on this session\n  meaning: ")
if(EXISTS "${capture}")
  string(APPEND failures "stream --teds that failed left ${capture}\n")
endif()
run(0 out record --help)
if(NOT out MATCHES "Not in this build")
  run(1 out record --simulator --teds --samples 1 --out "${BINARY_DIR}/teds_test_record.h5")
  expect_match("record --teds on the simulator" "${out_err}"
    "^halvik-daq record: applying the TEDS nameplate failed \\(HALVIK_DAQ_ERROR_UNSUPPORTED, -7\\)")
endif()

run(2 out teds --simulator --aply)
expect_match("mistyped option" "${out_err}" "did you mean --apply")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
