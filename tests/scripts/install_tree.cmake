# The install rules produce a usable SDK tree: `cmake --install` into a scratch prefix, then
# a C program is built against that tree with pkg-config and with find_package(HalvikDaq),
# and both run against the installed library. The library carries an SONAME.
# Run with -DSOURCE_DIR=... -DBINARY_DIR=... -DSDK_VERSION=... -DLIBRARY=... -DC_COMPILER=...
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE_DIR BINARY_DIR LIBRARY C_COMPILER)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

find_program(OBJDUMP NAMES objdump REQUIRED)
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)

set(work "${BINARY_DIR}/script_tests/install_tree")
set(prefix "${work}/prefix")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(soname_of file result)
  execute_process(COMMAND ${OBJDUMP} -p "${file}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump -p ${file} failed")
  endif()
  set(${result} "" PARENT_SCOPE)
  if(dump MATCHES "SONAME[ \t]+([^ \t\r\n]+)")
    set(${result} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  endif()
endfunction()

# A library built with sanitizers needs their runtimes in every program that loads it.
execute_process(COMMAND ${OBJDUMP} -p "${LIBRARY}" OUTPUT_VARIABLE lib_dump)
set(sanitizer_flags "")
if(lib_dump MATCHES "NEEDED[ \t]+libasan")
  list(APPEND sanitizer_flags -fsanitize=address)
endif()
if(lib_dump MATCHES "NEEDED[ \t]+libubsan")
  list(APPEND sanitizer_flags -fsanitize=undefined)
endif()
list(JOIN sanitizer_flags " " sanitizer_flags_text)

soname_of("${LIBRARY}" built_soname)
if(NOT built_soname STREQUAL "libhalvik_daq.so.1")
  message(FATAL_ERROR "built library ${LIBRARY} has SONAME '${built_soname}', expected libhalvik_daq.so.1")
endif()

# The SDK component alone: the check must not depend on which tools this build made.
run_checked("cmake --install" ${CMAKE_COMMAND} --install "${BINARY_DIR}" --prefix "${prefix}" --component sdk)
file(GLOB_RECURSE installed_files LIST_DIRECTORIES false RELATIVE "${prefix}" "${prefix}/*")
if(NOT installed_files)
  message(FATAL_ERROR "the sdk component installed nothing")
endif()

# Where the tree put things (lib or lib64 or a multiarch folder).
file(GLOB_RECURSE installed_libs LIST_DIRECTORIES false "${prefix}/*/libhalvik_daq.so.1")
list(LENGTH installed_libs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one installed libhalvik_daq.so.1, found: ${installed_libs}")
endif()
get_filename_component(libdir "${installed_libs}" DIRECTORY)
foreach(f "${prefix}/include/halvik_daq.h" "${libdir}/libhalvik_daq.so" "${libdir}/pkgconfig/halvik_daq.pc"
          "${libdir}/cmake/HalvikDaq/HalvikDaqConfig.cmake" "${libdir}/cmake/HalvikDaq/HalvikDaqConfigVersion.cmake")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "missing from the installed tree: ${f}")
  endif()
endforeach()
soname_of("${libdir}/libhalvik_daq.so" installed_soname)
if(NOT installed_soname STREQUAL "libhalvik_daq.so.1")
  message(FATAL_ERROR "installed library has SONAME '${installed_soname}'")
endif()

file(WRITE "${work}/consumer.c" [=[
#include <stdio.h>
#include <string.h>
#include "halvik_daq.h"

int main(void) {
  uint32_t count = 0;
  if (halvik_daq_abi_version() != HALVIK_DAQ_ABI_VERSION) return 2;
  if (halvik_daq_supported_rates(NULL, 0, &count) != HALVIK_DAQ_OK || count != HALVIK_DAQ_SUPPORTED_RATE_COUNT) return 3;
  printf("%s %u\n", halvik_daq_sdk_version(), (unsigned)halvik_daq_abi_version());
  return 0;
}
]=])
set(expected_output "${SDK_VERSION} 1\n")

# 1. pkg-config
set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
unset(ENV{PKG_CONFIG_LIBDIR})
run_checked("pkg-config --modversion" ${PKG_CONFIG} --modversion halvik_daq)
if(NOT run_output STREQUAL "${SDK_VERSION}\n")
  message(FATAL_ERROR "pkg-config reports version '${run_output}'")
endif()
run_checked("pkg-config --cflags --libs" ${PKG_CONFIG} --cflags --libs halvik_daq)
separate_arguments(pc_flags UNIX_COMMAND "${run_output}")
run_checked("building with pkg-config flags"
  ${C_COMPILER} -std=c99 -Wall -Wextra -Werror "${work}/consumer.c" ${pc_flags} ${sanitizer_flags}
  -o "${work}/consumer_pc")
set(ENV{LD_LIBRARY_PATH} "${libdir}")
run_checked("running the pkg-config build" "${work}/consumer_pc")
if(NOT run_output STREQUAL expected_output)
  message(FATAL_ERROR "pkg-config build printed '${run_output}'")
endif()
unset(ENV{LD_LIBRARY_PATH})

# 2. find_package(HalvikDaq)
file(MAKE_DIRECTORY "${work}/cmake_consumer")
file(WRITE "${work}/cmake_consumer/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.25)
project(consumer LANGUAGES C)
find_package(HalvikDaq 1.0 REQUIRED)
add_executable(consumer ../consumer.c)
target_link_libraries(consumer PRIVATE HalvikDaq::halvik_daq)
]=])
run_checked("configuring the find_package consumer"
  ${CMAKE_COMMAND} -S "${work}/cmake_consumer" -B "${work}/cmake_consumer/build"
  "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
  "-DCMAKE_EXE_LINKER_FLAGS=${sanitizer_flags_text}")
run_checked("building the find_package consumer" ${CMAKE_COMMAND} --build "${work}/cmake_consumer/build")
file(GLOB consumer_exe "${work}/cmake_consumer/build/consumer")
run_checked("running the find_package build" "${consumer_exe}")
if(NOT run_output STREQUAL expected_output)
  message(FATAL_ERROR "find_package build printed '${run_output}'")
endif()

# The find_package build must have linked the installed library, not the build tree's.
execute_process(COMMAND ${OBJDUMP} -p "${consumer_exe}" OUTPUT_VARIABLE exe_dump)
if(exe_dump MATCHES "R(UN)?PATH[ \t]+([^\r\n]+)")
  if(NOT CMAKE_MATCH_2 MATCHES "^${prefix}")
    message(FATAL_ERROR "find_package consumer runs with rpath ${CMAKE_MATCH_2}, outside ${prefix}")
  endif()
endif()

# 3. The C++ wrapper from the installed tree: pkg-config's flags and find_package's target reach
# halvik_daq.hpp and the meanings header generated beside it.
foreach(f "${prefix}/include/halvik_daq.hpp" "${prefix}/include/halvik_daq_messages.hpp")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "missing from the installed tree: ${f}")
  endif()
endforeach()
if(DEFINED CXX_COMPILER)
  file(WRITE "${work}/consumer.cpp" [=[
#include <iostream>
#include "halvik_daq.hpp"

int main() {
  halvik::daq::Device dev = halvik::daq::Device::open_simulator();
  try {
    dev.set_sample_rate(1234.0);
  } catch (const halvik::daq::Error& e) {
    std::cout << halvik::daq::sdk_version() << " " << e.status() << (e.meaning().empty() ? " no meaning" : " meaning") << "\n";
  }
  return 0;
}
]=])
  set(expected_cpp "${SDK_VERSION} -1 meaning\n")
  set(ENV{PKG_CONFIG_PATH} "${libdir}/pkgconfig")
  run_checked("building the C++ wrapper with pkg-config flags"
    ${CXX_COMPILER} -std=c++17 -Wall -Wextra -Werror "${work}/consumer.cpp" ${pc_flags} ${sanitizer_flags}
    -o "${work}/consumer_cpp_pc")
  set(ENV{LD_LIBRARY_PATH} "${libdir}")
  run_checked("running the C++ pkg-config build" "${work}/consumer_cpp_pc")
  unset(ENV{LD_LIBRARY_PATH})
  if(NOT run_output STREQUAL expected_cpp)
    message(FATAL_ERROR "the C++ pkg-config build printed '${run_output}'")
  endif()
  file(MAKE_DIRECTORY "${work}/cmake_cpp_consumer")
  file(WRITE "${work}/cmake_cpp_consumer/CMakeLists.txt" [=[
cmake_minimum_required(VERSION 3.25)
project(consumer_cpp LANGUAGES CXX)
find_package(HalvikDaq 1.0 REQUIRED)
add_executable(consumer_cpp ../consumer.cpp)
target_compile_features(consumer_cpp PRIVATE cxx_std_17)
target_link_libraries(consumer_cpp PRIVATE HalvikDaq::halvik_daq)
]=])
  run_checked("configuring the C++ find_package consumer"
    ${CMAKE_COMMAND} -S "${work}/cmake_cpp_consumer" -B "${work}/cmake_cpp_consumer/build"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}"
    "-DCMAKE_EXE_LINKER_FLAGS=${sanitizer_flags_text}")
  run_checked("building the C++ find_package consumer" ${CMAKE_COMMAND} --build "${work}/cmake_cpp_consumer/build")
  run_checked("running the C++ find_package build" "${work}/cmake_cpp_consumer/build/consumer_cpp")
  if(NOT run_output STREQUAL expected_cpp)
    message(FATAL_ERROR "the C++ find_package build printed '${run_output}'")
  endif()
endif()

message(STATUS "installed tree usable through pkg-config and find_package; SONAME ${installed_soname}")
