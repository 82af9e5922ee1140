# halvik-daq list and the --port option of the commands that open a session.
# Run with -DTOOL=<path of halvik-daq>. Assumes no instrument is attached to the test machine.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/support/tool_checks.cmake)

run(0 out list)
expect_equal("list prints no instrument" "${out}" "")
expect_equal("list says so on stderr" "${out_err}" "no HALVIK VX3600 found on USB\n")
run(2 out list --port COM3)
expect_match("list takes no options" "${out_err}" "--port")

run(0 out help)
expect_match("help lists list" "${out}" "\n  list ")

# Without --port and without an instrument: the simulator, announced on stderr only.
foreach(cmd info sensor)
  run(0 out ${cmd})
  expect_match("${cmd} without --port announces the simulator" "${out_err}" "no instrument found on USB; using the simulator")
  expect_match("${cmd} without --port prints its report" "${out}" ".+")
endforeach()
run(0 out info)
expect_match("info without --port shows the simulator" "${out}" "resource: simulator://vx3600\nmodel: VX3600-SIM\n")
run(0 out stream --samples 3)
expect_match("stream without --port announces the simulator" "${out_err}" "using the simulator")
expect_match("stream without --port writes samples" "${out}" "^time_s,value,raw,flags\n")

# --simulator opens the simulator without looking for instruments, and says nothing about it.
foreach(cmd info sensor teds)
  run(0 out ${cmd} --simulator)
  expect_equal("${cmd} --simulator prints no note" "${out_err}" "")
endforeach()
run(0 out info --simulator)
expect_match("info --simulator" "${out}" "resource: simulator://vx3600\n")

# A named port is opened as named, never replaced by the simulator.
foreach(cmd info stream sensor)
  run(1 out ${cmd} --port /dev/halvik-vx3600-no-such-port)
  expect_match("${cmd} --port absent reports the open failure and its meaning" "${out_err}"
    "^halvik-daq ${cmd}: opening /dev/halvik-vx3600-no-such-port failed \\(HALVIK_DAQ_ERROR_BUSY, -5\\): 无法打开 VX3600 串口（系统错误 2；[^\n]+\n  meaning: no such port \\(system error 2, ENOENT\\)\\. The instrument's serial port could not be opened\\.[^\n]+\n$")
  expect_equal("${cmd} --port absent writes nothing" "${out}" "")
endforeach()
# "auto" asks for the first instrument found: there is none.
run(1 out info --port auto)
expect_match("--port auto without an instrument" "${out_err}"
  "opening the first instrument found failed \\(HALVIK_DAQ_ERROR_NOT_FOUND, -2\\): No HALVIK VX3600 device found on USB\n  meaning: ")
run(2 out info --port)
expect_match("--port needs a value" "${out_err}" "--port")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
