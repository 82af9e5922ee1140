# halvik-daq, vx3600-emu and vx3600-maint: --version names the SDK's version on stdout and
# --help (and -h) the program's usage, both with exit status 0 and nothing on stderr; an extra
# word after --version is a usage error (exit 2).
# Run with -DPROGRAMS=<the three programs' paths> -DSDK_VERSION=<the version the build read>.
cmake_minimum_required(VERSION 3.25)

set(failures "")
function(check program)
  get_filename_component(name "${program}" NAME_WE)
  execute_process(COMMAND "${program}" --version RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "0" OR NOT err STREQUAL "" OR NOT out MATCHES "^SDK version: ${SDK_VERSION}\n")
    string(APPEND failures "${name} --version: exit ${rc}, stdout [${out}], stderr [${err}]\n")
  endif()
  execute_process(COMMAND "${program}" --version extra RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "2" OR NOT out STREQUAL "")
    string(APPEND failures "${name} --version extra: exit ${rc} (expected 2), stdout [${out}]\n")
  endif()
  execute_process(COMMAND "${program}" --help RESULT_VARIABLE rc OUTPUT_VARIABLE help ERROR_VARIABLE err)
  if(NOT rc STREQUAL "0" OR NOT err STREQUAL "" OR NOT help MATCHES "--version")
    string(APPEND failures "${name} --help: exit ${rc}, stderr [${err}], or --version not listed in [${help}]\n")
  endif()
  execute_process(COMMAND "${program}" -h RESULT_VARIABLE rc OUTPUT_VARIABLE short)
  if(NOT rc STREQUAL "0" OR NOT short STREQUAL help)
    string(APPEND failures "${name} -h: exit ${rc}, or not the text of --help\n")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

foreach(program IN LISTS PROGRAMS)
  check("${program}")
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
