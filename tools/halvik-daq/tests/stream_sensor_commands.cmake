# halvik-daq stream / info / sensor over the built-in simulator, and their error paths.
# Run with -DTOOL=<path of halvik-daq>.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/support/tool_checks.cmake)
get_filename_component(work "${TOOL}" DIRECTORY)
set(capture "${work}/stream_test_capture.csv")

# A fixed number of samples to stdout: unit comment, column line, rows.
run(0 out stream --samples 100)
expect_match("stream header" "${out}" "^# unit: N\n# sample_rate_hz: 4800\n# resource: simulator://vx3600\ntime_s,value,raw,flags\n")
string(REGEX MATCHALL "\n[0-9.]+,[-0-9.e+]+,-?[0-9]+,[0-9]+" rows "${out}")
list(LENGTH rows n)
expect_equal("stream --samples 100 rows" "${n}" "100")
expect_match("stream first row" "${out}" "\n0.000000000,35,35000,4\n")
expect_match("stream summary" "${out_err}" "written: 100 samples \\(N\\)\nreceived: [0-9]+  dropped: 0  invalid: 0\n")

# One second to a file at 4800 Hz: every sample, none dropped.
file(REMOVE "${capture}")
run(0 out stream --seconds 1 --out "${capture}")
expect_equal("stream --out leaves stdout empty" "${out}" "")
file(STRINGS "${capture}" lines)
list(LENGTH lines n)
expect_equal("stream --seconds 1 lines (4 header lines + 4800 rows)" "${n}" "4804")
expect_match("stream --seconds 1 summary" "${out_err}" "written: 4800 samples.*dropped: 0 .*achieved rate: 4800.000 Hz")
file(REMOVE "${capture}")

run(0 out stream --scaling raw --rate 1200 --samples 3)
expect_match("raw scaling unit" "${out}" "^# unit: count\n# sample_rate_hz: 1200\n")

run(0 out stream --tare --samples 5)
expect_match("instant tare" "${out_err}" "tare offset: [0-9.]+ N\n")
run(0 out stream --tare=0.1 --samples 5)
expect_match("averaged tare" "${out_err}" "tare offset: [0-9.]+ N\n")

run(1 out stream --rate 1000 --samples 1)
expect_match("unsupported rate" "${out_err}"
  "halvik_daq_set_sample_rate failed: HALVIK_DAQ_ERROR_INVALID_ARGUMENT \\(-1\\): Unsupported sample rate for this session")
run(1 out stream --scaling portable --samples 1)
expect_match("portable scaling on the simulator" "${out_err}"
  "HALVIK_DAQ_ERROR_INVALID_STATE \\(-6\\): Device firmware does not support portable multi-point calibration")
run(2 out stream --scaling linear)
run(2 out stream --seconds 0)
run(2 out stream --tare=x)
run(2 out stream --samples)

run(0 out info)
expect_match("info" "${out}" "resource: simulator://vx3600\nmodel: VX3600-SIM\nvendor: HALVIK\nserial: SIM-0001\nfirmware: 1.0.1\nsimulated: yes\nsample rate: 4800 Hz\ngain: 32\nunit: N\nscaling: nameplate\n")
expect_match("info sensor" "${out}" "sensor: not configured\n")

run(0 out sensor)
expect_match("sensor show" "${out}" "^sensor: not configured\nscaling: nameplate, values in N\n$")
run(0 out sensor set --unit kN --sensitivity 2 --range 5 --serial 42)
expect_match("sensor set" "${out}" "sensor unit: kN \\(code 47\\)\nsensitivity: 2 mV/V\nrange: 5 kN\n")
expect_match("sensor set serial" "${out}" "sensor serial: 42\n")
expect_match("sensor set scaling" "${out}" "scaling: nameplate, values in kN\n")
run(1 out sensor set --unit 4 --sensitivity 200 --range 5)
expect_match("sensor set refused" "${out_err}" "halvik_daq_set_sensor failed: HALVIK_DAQ_ERROR_INVALID_ARGUMENT \\(-1\\): 传感器灵敏度")
run(2 out sensor set --unit 4 --sensitivity 2)
run(2 out sensor set --unit nosuchunit --sensitivity 2 --range 5)
run(2 out sensor --unit 4)
run(2 out sensor clear)

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
