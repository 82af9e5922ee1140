# The installed tool runs from any prefix: `cmake --install` into a scratch prefix, then
# PREFIX/bin/halvik-daq runs with no library path set, finding the installed library through
# its relative run path; and again after the whole tree has been moved elsewhere.
# Run with -DTOOL=<path of halvik-daq> -DBINARY_DIR=<the build folder> -DSDK_VERSION=<the SDK's version>.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/support/tool_checks.cmake)
if(NOT DEFINED BINARY_DIR)
  message(FATAL_ERROR "BINARY_DIR is not set")
endif()
find_program(OBJDUMP NAMES objdump REQUIRED)

set(work "${BINARY_DIR}/script_tests/installed_tool")
file(REMOVE_RECURSE "${work}")
# The library's component and the tool's, so that the check does not depend on which other
# tools this build made.
foreach(component sdk halvik-daq)
  execute_process(COMMAND ${CMAKE_COMMAND} --install "${BINARY_DIR}" --prefix "${work}/prefix" --component ${component}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake --install --component ${component} failed (${rc}):\n${out}${err}")
  endif()
endforeach()

function(run_installed label prefix)
  set(TOOL "${prefix}/bin/halvik-daq")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH "${TOOL}" version
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "SDK version: ${SDK_VERSION}\nInterface version: 1\n")
    set(failures "${failures}${label}: `${TOOL} version` exited ${rc}:\n${out}${err}\n" PARENT_SCOPE)
  endif()
endfunction()

# The run path is relative to the program and names nothing of the build tree.
execute_process(COMMAND ${OBJDUMP} -p "${work}/prefix/bin/halvik-daq" OUTPUT_VARIABLE dump)
if(NOT dump MATCHES "R(UN)?PATH[ \t]+([^\r\n]+)")
  string(APPEND failures "the installed halvik-daq has no run path\n")
else()
  expect_match("installed run path" "${CMAKE_MATCH_2}" "^\\$ORIGIN/\\.\\./[^:]+$")
endif()
file(GLOB_RECURSE installed_libs "${work}/prefix/*/libhalvik_daq.so.1")
list(LENGTH installed_libs n)
expect_equal("one installed library" "${n}" "1")

run_installed("in its prefix" "${work}/prefix")
file(MAKE_DIRECTORY "${work}/moved")
file(RENAME "${work}/prefix" "${work}/moved/elsewhere")
run_installed("after moving the tree" "${work}/moved/elsewhere")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
