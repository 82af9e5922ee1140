# halvik-daq version / rates / units / help, and the command-line conventions every command
# shares: -h/--help, --version, one message and exit status 2 per mistake.
# Run with -DTOOL=<path of halvik-daq> -DSDK_VERSION=<the version the build read from the header>.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/support/tool_checks.cmake)

run(0 out version)
expect_equal("version" "${out}" "SDK version: ${SDK_VERSION}\nInterface version: 1\n")
run(0 version_flag --version)
expect_equal("--version prints what version prints" "${version_flag}" "${out}")

run(0 out rates)
expect_equal("rates: the converter's table" "${out}"
  "2.5\n5\n10\n20\n50\n60\n100\n400\n1200\n2400\n4800\n7200\n14400\n19200\n38400\n")
run(0 out rates --simulator)
expect_equal("rates --simulator: the simulator's rates" "${out}" "600\n1200\n2400\n4800\n")

run(0 out units)
string(REGEX MATCHALL "[^\n]+" unit_lines "${out}")
list(LENGTH unit_lines n)
expect_equal("units line count (header + codes 0..58)" "${n}" "60")
expect_match("units header" "${out}" "^code\tsymbol\n0\tK\n")
expect_match("units force" "${out}" "\n4\tN\n")
expect_match("units software table" "${out}" "\n51\tΩ\n")
expect_match("units last" "${out}" "\n58\t°C\n$")

# The overview lists every command and the exit statuses, the same three ways.
run(0 overview help)
foreach(cmd version rates units list stream info sensor teds help)
  expect_match("help lists ${cmd}" "${overview}" "\n  ${cmd} +[a-z]")
endforeach()
expect_match("help gives the exit statuses" "${overview}" "Exit status: 0 success; 1 .*2 bad command line; 128\\+N")
run(0 out --help)
expect_equal("--help is help" "${out}" "${overview}")
run(0 out -h)
expect_equal("-h is help" "${out}" "${overview}")

# Every command answers -h, --help and `help CMD` with the same text, on stdout, exit 0, and
# opens no session for it (no simulator note).
foreach(cmd version rates units list stream info sensor teds)
  run(0 long ${cmd} --help)
  expect_match("${cmd} --help usage line" "${long}" "^Usage: halvik-daq ${cmd}( |\n)")
  expect_match("${cmd} --help lists -h" "${long}" "\n  -h, --help +show this help and exit\n")
  expect_equal("${cmd} --help opens nothing" "${long_err}" "")
  run(0 short ${cmd} -h)
  expect_equal("${cmd} -h" "${short}" "${long}")
  run(0 named help ${cmd})
  expect_equal("help ${cmd}" "${named}" "${long}")
endforeach()
# `help` answers its own -h and --help like the commands do, rather than taking them for a
# command name.
run(0 help_help help --help)
expect_match("help --help usage line" "${help_help}" "^Usage: halvik-daq help \\[COMMAND\\]\n")
foreach(words "help;-h" "help;help")
  run(0 out ${words})
  expect_equal("`${words}` is help --help" "${out}" "${help_help}")
endforeach()
# Help wins over other mistakes on the same line.
run(0 out stream --rate abc --help)
expect_match("help with a bad value" "${out}" "^Usage: halvik-daq stream \\[options\\]\n")
run(0 out stream --help)
foreach(option port simulator seconds samples rate scaling tare out)
  expect_match("stream help names --${option}" "${out}" "--${option}")
endforeach()
expect_match("stream help: -o is --out" "${out}" "\n  -o, --out FILE +")
expect_match("stream help: the rate without --rate" "${out}" "\nWithout --rate the instrument keeps the rate it was last set to")

# Usage errors: exit 2, exactly one line on stderr naming the mistake, nothing on stdout.
set(usage_cases
  "frobnicate|^halvik-daq: unknown command \"frobnicate\" \\(see 'halvik-daq --help'\\)\n$"
  "--verbose|^halvik-daq: unknown option --verbose, options follow the command"
  "version --verbose|^halvik-daq version: unknown option --verbose \\(see 'halvik-daq version --help'\\)\n$"
  "teds --aply|unknown option --aply \\(did you mean --apply\\?\\)"
  "stream --rate 1 --rate 2|--rate is given more than once"
  "stream -o a.csv --out b.csv|-o and --out are the same option, given twice"
  "stream --rate|--rate needs a value \\(HZ\\)"
  "stream --rate abc|--rate needs a number, got \"abc\""
  "stream --rate -4800|--rate must be a positive number of hertz"
  "stream --rate=-4800|--rate must be a positive number of hertz"
  "stream --seconds 0|--seconds must be greater than 0"
  "stream --samples 2.5|--samples needs a whole number, got \"2.5\""
  "stream --samples 0|--samples must be at least 1"
  "stream --scaling linear|--scaling takes auto, nameplate, portable or raw, got \"linear\""
  "stream --tare=x|--tare=SECONDS takes a number from 0 to 10, got \"x\""
  "stream --simulator=yes|--simulator takes no value"
  "stream extra|unexpected argument \"extra\""
  "stream --port /dev/x --simulator|--port and --simulator exclude each other"
  "sensor set --unit 4 --sensitivity 2|`sensor set` needs --unit, --sensitivity and --range"
  "sensor clear|unknown action \"clear\" \\(show or set\\)"
  "help frobnicate|unknown command \"frobnicate\""
  "help stream info|takes at most one command name"
  "--version now|--version takes no arguments"
)
foreach(case ${usage_cases})
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} words)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${case}" ${bar} -1 expected)
  separate_arguments(words UNIX_COMMAND "${words}")
  run(2 out ${words})
  expect_equal("`${words}` writes nothing on stdout" "${out}" "")
  expect_match("`${words}` message" "${out_err}" "${expected}")
  string(REGEX MATCHALL "\n" line_ends "${out_err}")
  list(LENGTH line_ends n)
  expect_equal("`${words}` is one line" "${n}" "1")
endforeach()
# A bare word after `--` is an operand, and "-" as a value is a value.
run(2 out sensor -- --unit)
expect_match("after --, words are operands" "${out_err}" "unknown action \"--unit\"")

# No command: the overview on stderr, exit 2.
run(2 out)
expect_match("no command" "${out_err}" "^Usage: halvik-daq <command>")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
