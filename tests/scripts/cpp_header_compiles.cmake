# The C++ wrapper halvik_daq.hpp stands alone and compiles cleanly as C++17 and C++20 under
# strict warnings (GCC and Clang flags), so that it never breaks a user's -Werror build.
# Run with -DSOURCE_DIR=... -DBINARY_DIR=... -DCXX_COMPILER=...
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE_DIR BINARY_DIR CXX_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${BINARY_DIR}/include/halvik_daq_messages.hpp")
  message(FATAL_ERROR "${BINARY_DIR}/include/halvik_daq_messages.hpp is missing: build the library first")
endif()

set(work "${BINARY_DIR}/script_tests/cpp_header_compiles")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")
# The wrapper first, so that it cannot lean on an earlier include; every member is used so that
# each template and inline function is instantiated.
file(WRITE "${work}/use_wrapper.cpp" [=[
#include "halvik_daq.hpp"

int main(int argc, char**) {
  using namespace halvik::daq;
  if (argc > 5) {
    Device dev = argc > 6 ? Device::open("COM3") : Device::open_simulator();
    Device moved = std::move(dev);
    dev = std::move(moved);
    std::vector<Sample> s = dev.read(10, std::chrono::milliseconds(5));
    Sample one[4];
    double t[4], v[4];
    std::int32_t r[4];
    std::uint32_t f[4];
    std::size_t n = dev.read(one, 4, std::chrono::milliseconds(5)) + dev.read_arrays(t, v, r, f, 4, std::chrono::milliseconds(0));
#if defined(__cpp_lib_span)
    n += dev.read(std::span<Sample>(one), std::chrono::milliseconds(1));
#endif
    SampleArrays a = dev.read_arrays(4, std::chrono::milliseconds(1));
    Sample latest = dev.read_latest(std::chrono::milliseconds(1));
    dev.set_sample_rate(dev.sample_rate() + static_cast<double>(dev.supported_rates().size()));
    SensorConfig c = dev.sensor();
    dev.set_sensor(c);
    dev.set_scaling_mode(dev.scaling_mode());
    dev.set_excitation_preheat(!dev.excitation_preheat());
    DeviceInfo info = dev.info();
    Stats st = dev.stats();
    TedsInfo teds = dev.read_teds();
    dev.apply_teds();
    dev.start();
    double offset = dev.tare() + dev.tare(std::chrono::milliseconds(300));
    dev.set_tare_offset(offset);
    dev.clear_tare();
    StreamHandlers h;
    h.on_gap = [](const Gap& g) { (void)g.lost; };
    h.on_failure = [](const Error& e) { (void)e.meaning(); };
    h.on_end = [](const End& e) { (void)e.unfinished.size(); };
    dev.on_samples(100, [](const std::vector<Sample>& batch) { (void)batch; }, h);
    (void)dev.events_running();
    (void)dev.callback_error();
    dev.stop();
    dev.close();
    (void)(n + s.size() + a.size() + info.unit.size() + teds.model.size() + st.buffered);
    (void)latest;
    (void)list_devices();
    (void)converter_rates();
  }
  return sdk_version().empty() || unit_symbol(4).empty() || abi_version() != HALVIK_DAQ_ABI_VERSION ||
         meaning_of("x", HALVIK_DAQ_ERROR_IO).empty() || status_name(HALVIK_DAQ_OK)[0] == '\0';
}
]=])

set(flags -Wall -Wextra -Werror -pedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
          -Wnon-virtual-dtor -Wcast-qual -Wundef)
set(failures "")
foreach(standard 17 20)
  execute_process(
    COMMAND ${CXX_COMPILER} -std=c++${standard} ${flags} -I "${SOURCE_DIR}/include" -I "${BINARY_DIR}/include"
            -c "${work}/use_wrapper.cpp" -o "${work}/cxx${standard}.o"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(APPEND failures "C++${standard} failed:\n${out}${err}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "halvik_daq.hpp compiles as C++17 and C++20 with ${flags}")
