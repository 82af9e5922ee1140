# The shared library exports the C interface and nothing else of its own:
#  - every defined dynamic symbol is a halvik_daq_ function or a linker/sanitizer symbol;
#  - every exported halvik_daq_ name is one the public header declares (31 of them);
#  - every name of required_exports.txt is exported.
# Run with -DSOURCE_DIR=... -DLIBRARY=<path of the built shared library>.
cmake_minimum_required(VERSION 3.25)

foreach(var SOURCE_DIR LIBRARY)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

find_program(NM NAMES nm REQUIRED)

# Names the header declares.
file(READ "${SOURCE_DIR}/include/halvik_daq.h" header)
string(REGEX MATCHALL "HALVIK_DAQ_CALL[ \t\r\n]+halvik_daq_[a-z_0-9]+[ \t\r\n]*\\(" decls "${header}")
set(declared "")
foreach(d IN LISTS decls)
  string(REGEX REPLACE ".*(halvik_daq_[a-z_0-9]+).*" "\\1" name "${d}")
  list(APPEND declared ${name})
endforeach()
list(LENGTH declared declared_count)
list(REMOVE_DUPLICATES declared)
list(LENGTH declared unique_count)
if(NOT declared_count EQUAL 31 OR NOT unique_count EQUAL 31)
  message(FATAL_ERROR "The header declares ${declared_count} functions (${unique_count} distinct), expected 31: ${declared}")
endif()

execute_process(COMMAND ${NM} -D --defined-only "${LIBRARY}"
  OUTPUT_VARIABLE nm_out ERROR_VARIABLE nm_err RESULT_VARIABLE nm_rc)
if(NOT nm_rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}: ${nm_err}")
endif()

# Symbols the linker or a sanitizer runtime adds; none of them is the project's.
set(allowed_foreign "^(_init|_fini|_edata|_end|__bss_start|__end__|_etext)$")
set(sanitizer_prefix "^_*(asan|odr_asan|ubsan|lsan|tsan|sanitizer|sancov)")

string(REPLACE "\n" ";" lines "${nm_out}")
set(exported "")
set(foreign "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  # "<address> <type> <name>"; strip a symbol version suffix such as @@VERS.
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] +" "" name "${line}")
  string(REGEX REPLACE "@.*$" "" name "${name}")
  if(name MATCHES "^halvik_daq_")
    list(APPEND exported ${name})
  elseif(name MATCHES "${allowed_foreign}" OR name MATCHES "${sanitizer_prefix}")
    # not the project's
  else()
    list(APPEND foreign ${name})
  endif()
endforeach()

set(failures "")
if(foreign)
  list(JOIN foreign "\n  " text)
  string(APPEND failures "Exported symbols that are not part of the C interface:\n  ${text}\n")
endif()
foreach(name IN LISTS exported)
  if(NOT name IN_LIST declared)
    string(APPEND failures "Exported ${name} is not declared in halvik_daq.h\n")
  endif()
endforeach()

file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/required_exports.txt" required REGEX "^halvik_daq_")
foreach(name IN LISTS required)
  string(STRIP "${name}" name)
  if(NOT name IN_LIST declared)
    string(APPEND failures "required_exports.txt names ${name}, which the header does not declare\n")
  elseif(NOT name IN_LIST exported)
    string(APPEND failures "${name} is not exported by ${LIBRARY}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH exported n)
message(STATUS "${n} of 31 C functions exported, no foreign symbols")
