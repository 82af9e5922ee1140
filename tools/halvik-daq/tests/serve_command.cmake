# halvik-daq serve: the mistakes and failures it reports before it serves anything.
# Run with -DTOOL=<path of halvik-daq>.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/support/tool_checks.cmake)

run(0 help serve --help)
if(help MATCHES "not in this build")
  message(STATUS "halvik-daq was built without serve: nothing more to check")
  return()
endif()

# Each mistake on the command line: one message naming it, exit status 2.
foreach(case
    "--listen|8360|--listen takes ADDR:PORT"
    "--listen|127.0.0.1:65536|--listen takes ADDR:PORT"
    "--listen|labpc:8360|--listen takes ADDR:PORT"
    "--rate|0|--rate must be a positive number of hertz"
    "--scaling|loud|--scaling")
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 option)
  list(GET parts 1 value)
  list(GET parts 2 says)
  run(2 out serve --simulator ${option} ${value})
  expect_match("serve ${option} ${value}" "${out_err}" "^halvik-daq serve: ${says}.*\\(see 'halvik-daq serve --help'\\)\n$")
  expect_equal("serve ${option} ${value}: nothing on stdout" "${out}" "")
endforeach()

# A rate the session does not have is named with the session's own list.
run(2 out serve --simulator --rate 38400 --listen 127.0.0.1:0)
expect_match("serve --rate 38400" "${out_err}" "is not a rate of the simulator; it takes 600, 1200, 2400 and 4800 Hz")

# Failures before serving: exit status 1, no address printed.
run(1 out serve --simulator --dir ${CMAKE_CURRENT_LIST_DIR}/no-such-folder --listen 127.0.0.1:0)
expect_match("serve --dir missing" "${out_err}" "^halvik-daq serve: \".*no-such-folder\" is not a directory \\(--dir\\)\n$")
expect_equal("serve --dir missing: no address" "${out}" "")
run(1 out serve --port /dev/halvik-no-such-port --listen 127.0.0.1:0)
expect_match("serve --port missing" "${out_err}"
  "^halvik-daq serve: opening /dev/halvik-no-such-port failed \\(HALVIK_DAQ_ERROR_BUSY, -5\\): .*\n  meaning: no such port")
expect_equal("serve --port missing: no address" "${out}" "")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
