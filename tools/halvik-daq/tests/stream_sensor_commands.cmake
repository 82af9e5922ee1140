# halvik-daq stream / info / sensor over the built-in simulator, and their error paths.
# Run with -DTOOL=<path of halvik-daq> -DSDK_VERSION=<the SDK's version>.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/support/tool_checks.cmake)
get_filename_component(work "${TOOL}" DIRECTORY)
set(capture "${work}/stream_test_capture.csv")

# A fixed number of samples to stdout: the header line first, then the rows.
run(0 out stream --simulator --samples 100)
expect_match("stream header is the first line" "${out}" "^time_s,value,raw,flags\n[0-9]")
string(REGEX MATCHALL "\n[0-9.]+,[-0-9.e+]+,-?[0-9]+,[0-9]+" rows "${out}")
list(LENGTH rows n)
expect_equal("stream --samples 100 rows" "${n}" "100")
expect_match("stream first row" "${out}" "^time_s,value,raw,flags\n0.000000000,35,35000,4\n")
expect_match("stream summary" "${out_err}" "^written: 100 samples \\(N\\)\nreceived: [0-9]+  dropped: 0  invalid: 0\n")
# --out - is standard output too, and -o is --out.
run(0 dash stream --simulator --samples 100 --out -)
expect_equal("--out - writes to stdout" "${dash}" "${out}")
run(0 dash stream --simulator --samples 100 -o -)
expect_equal("-o - writes to stdout" "${dash}" "${out}")

# One second to a file at 4800 Hz: every sample, none dropped.
file(REMOVE "${capture}")
run(0 out stream --simulator --seconds 1 --out "${capture}")
expect_equal("stream --out leaves stdout empty" "${out}" "")
file(STRINGS "${capture}" lines)
list(LENGTH lines n)
expect_equal("stream --seconds 1 lines (header + 4800 rows)" "${n}" "4801")
expect_match("stream --seconds 1 summary" "${out_err}" "written: 4800 samples.*dropped: 0 .*achieved rate: 4800.000 Hz")
# The metadata beside it, for tools that read the CSV without options.
expect_match("summary names the metadata file" "${out_err}" "\nmetadata: [^\n]+/stream_test_capture.csv.json\n")
file(READ "${capture}.json" meta)
foreach(check
    "data_file|stream_test_capture.csv" "sample_rate_hz|4800" "unit|N" "scaling|nameplate" "gain|32"
    "scale_source|the simulator's built-in scale" "nameplate;source|simulator" "nameplate;unit|N"
    "instrument;model|VX3600-SIM" "instrument;serial|SIM-0001" "instrument;firmware|1.0.1"
    "instrument;resource|simulator://vx3600" "instrument;simulated|ON" "tare_offset|0"
    "sdk_version|${SDK_VERSION}" "interface_version|1" "finished|ON" "samples_written|4800" "samples_dropped|0"
    "ended_by|duration" "columns;0;name|time_s" "columns;1;name|value" "columns;1;unit|N")
  string(REPLACE "|" ";" parts "${check}")
  list(POP_BACK parts expected)
  string(JSON actual ERROR_VARIABLE json_error GET "${meta}" ${parts})
  if(json_error)
    set(actual "${json_error}")
  endif()
  expect_equal("metadata ${parts}" "${actual}" "${expected}")
endforeach()
# The simulator's scale has no sensitivity or range to record.
string(JSON nameplate_length LENGTH "${meta}" nameplate)
expect_equal("metadata: the simulator's nameplate is its unit only" "${nameplate_length}" "2")
string(JSON started GET "${meta}" start_time_utc)
expect_match("metadata start time in UTC" "${started}" "^20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9][0-9][0-9]Z$")
file(REMOVE "${capture}" "${capture}.json")

# A tare and another rate and scaling are what the metadata records.
run(0 out stream --simulator --rate 1200 --scaling raw --tare --samples 10 --out "${capture}")
file(READ "${capture}.json" meta)
string(JSON rate GET "${meta}" sample_rate_hz)
string(JSON unit GET "${meta}" unit)
string(JSON scaling GET "${meta}" scaling)
string(JSON tare GET "${meta}" tare_offset)
string(JSON ended GET "${meta}" ended_by)
expect_equal("metadata rate, unit, scaling, end" "${rate} ${unit} ${scaling} ${ended}" "1200 count raw sample count")
string(JSON source GET "${meta}" scale_source)
string(JSON nameplate_type TYPE "${meta}" nameplate)
expect_equal("metadata: raw scaling uses no nameplate" "${source} ${nameplate_type}" "converter codes NULL")
expect_match("metadata tare offset" "${tare}" "^3[0-9][0-9][0-9][0-9]")
file(REMOVE "${capture}" "${capture}.json")
# Standard output gets no metadata file.
run(0 out stream --simulator --samples 1)
if(out_err MATCHES "metadata")
  string(APPEND failures "a capture to stdout names a metadata file:\n${out_err}\n")
endif()

run(1 out stream --simulator --samples 1 --out "${work}/no-such-folder/capture.csv")
expect_match("unwritable --out" "${out_err}" "^halvik-daq stream: cannot create \"[^\"]+/no-such-folder/capture.csv\": ")

run(0 out stream --simulator --scaling raw --rate 1200 --samples 3)
expect_match("raw scaling at 1200 Hz" "${out}" "^time_s,value,raw,flags\n0.000000000,35000,35000,4\n0.000833333,")
expect_match("raw scaling unit" "${out_err}" "written: 3 samples \\(count\\)")
# A rate within the library's 0.05 Hz of a session rate is that rate.
run(0 out stream --simulator --scaling raw --rate 1200.04 --samples 2)
expect_match("near rate" "${out}" "\n0.000833333,")

run(0 out stream --simulator --tare --samples 5)
expect_match("instant tare" "${out_err}" "tare offset: [0-9.]+ N\n")
run(0 out stream --simulator --tare=0.1 --samples 5)
expect_match("averaged tare" "${out_err}" "tare offset: [0-9.]+ N\n")

# A rate the session does not offer is a mistake on the command line: the message names the
# option and the rates the session takes, not a C function.
run(2 out stream --simulator --rate 1000 --samples 1)
expect_match("unsupported rate" "${out_err}"
  "^halvik-daq stream: --rate 1000 is not a rate of the simulator; it takes 600, 1200, 2400 and 4800 Hz")
expect_equal("unsupported rate writes nothing" "${out}" "")
run(1 out stream --simulator --scaling portable --samples 1)
expect_match("portable scaling on the simulator" "${out_err}"
  "^halvik-daq stream: choosing the scaling failed \\(HALVIK_DAQ_ERROR_INVALID_STATE, -6\\): Device firmware does not support portable multi-point calibration\n  meaning: [^\n]+\n$")

run(0 out info --simulator)
expect_match("info" "${out}" "resource: simulator://vx3600\nmodel: VX3600-SIM\nvendor: HALVIK\nserial: SIM-0001\nfirmware: 1.0.1\nsimulated: yes\nsample rate: 4800 Hz\nsupported rates: 600 1200 2400 4800 Hz\ngain: 32\nunit: N\nscaling: nameplate \\(the simulator's built-in scale, values in N\\)\n")
# Info and sensor give one account of the scale in force: the simulator's own, no nameplate set.
set(simulator_sensor "sensor: no nameplate set \\(the simulator's built-in scale is in force\\)\n")
expect_match("info sensor" "${out}" "\n${simulator_sensor}$")

run(0 out sensor --simulator)
expect_match("sensor show" "${out}" "^${simulator_sensor}scaling: nameplate \\(the simulator's built-in scale, values in N\\)\n$")
run(0 out sensor --simulator show)
expect_match("sensor show, named" "${out}" "^${simulator_sensor}")
run(0 out sensor set --simulator --unit kN --sensitivity 2 --range 5 --serial 42)
expect_match("sensor set" "${out}" "sensor unit: kN \\(code 47\\)\nsensitivity: 2 mV/V\nrange: 5 kN\n")
expect_match("sensor set serial" "${out}" "sensor serial: 42\n")
expect_match("sensor set scaling" "${out}" "scaling: nameplate \\(the sensor nameplate, values in kN\\)\n$")
expect_match("sensor set on the simulator notes it" "${out_err}" "the simulator keeps the nameplate only for this command's session")
run(0 out sensor set --simulator --unit=4 --sensitivity=2 --range=5)
expect_match("sensor set with --opt=value" "${out}" "sensor unit: N \\(code 4\\)\n")
run(1 out sensor set --simulator --unit 4 --sensitivity 200 --range 5)
expect_match("sensor set refused" "${out_err}"
  "^halvik-daq sensor: setting the sensor nameplate failed \\(HALVIK_DAQ_ERROR_INVALID_ARGUMENT, -1\\): 传感器灵敏度[^\n]+\n  meaning: ")
run(2 out sensor set --simulator --unit nosuchunit --sensitivity 2 --range 5)
expect_match("unknown unit" "${out_err}" "--unit takes a unit code or symbol")
run(2 out sensor --simulator --unit 4)
expect_match("set options without set" "${out_err}" "belong to `sensor set`")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
