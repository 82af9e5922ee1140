# halvik-daq version / rates / units / help and the command-line error paths.
# Run with -DTOOL=<path of halvik-daq>.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/support/tool_checks.cmake)

run(0 out version)
expect_equal("version" "${out}" "SDK version: 1.0.1\nInterface version: 1\n")

run(0 out rates)
expect_equal("rates" "${out}"
  "2.5\n5\n10\n20\n50\n60\n100\n400\n1200\n2400\n4800\n7200\n14400\n19200\n38400\n")

run(0 out units)
string(REGEX MATCHALL "[^\n]+" unit_lines "${out}")
list(LENGTH unit_lines n)
expect_equal("units line count (header + codes 0..58)" "${n}" "60")
expect_match("units header" "${out}" "^code\tsymbol\n0\tK\n")
expect_match("units force" "${out}" "\n4\tN\n")
expect_match("units software table" "${out}" "\n51\tΩ\n")
expect_match("units last" "${out}" "\n58\t°C\n$")

run(0 out help)
foreach(cmd version rates units help)
  expect_match("help lists ${cmd}" "${out}" "\n  ${cmd} ")
endforeach()
run(0 out help rates)
expect_match("help rates" "${out}" "halvik-daq rates")

# Usage errors: exit 2 with a message on stderr, nothing on stdout.
run(2 out)
expect_match("no command" "${out_err}" "Usage: halvik-daq")
run(2 out frobnicate)
expect_match("unknown command" "${out_err}" "unknown command \"frobnicate\"")
run(2 out version --verbose)
expect_match("unexpected option" "${out_err}" "unexpected argument \"--verbose\"")
expect_equal("no output on a usage error" "${out}" "")
run(2 out help frobnicate)

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
