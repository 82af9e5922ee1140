# Shared by the halvik-daq command scripts; it sits outside tests/*.cmake so that it is not run
# as a test itself. Gives the TOOL check, the failures list and the run / expect_* helpers that
# append to it; each script sets its own cmake_minimum_required and reports `failures` at its end.
if(NOT DEFINED TOOL)
  message(FATAL_ERROR "TOOL is not set")
endif()

set(failures "")

# run(<expected exit code> <output variable> args...): stdout in <var>, stderr in <var>_err.
function(run expected_rc var)
  execute_process(COMMAND "${TOOL}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "${expected_rc}")
    set(failures "${failures}`halvik-daq ${ARGN}` exited ${rc}, expected ${expected_rc}\n${out}${err}\n" PARENT_SCOPE)
  endif()
  set(${var} "${out}" PARENT_SCOPE)
  set(${var}_err "${err}" PARENT_SCOPE)
endfunction()

function(expect_equal label actual expected)
  if(NOT actual STREQUAL expected)
    set(failures "${failures}${label}: got\n[${actual}]\nexpected\n[${expected}]\n" PARENT_SCOPE)
  endif()
endfunction()

function(expect_match label text regex)
  if(NOT text MATCHES "${regex}")
    set(failures "${failures}${label}: [${text}] does not match ${regex}\n" PARENT_SCOPE)
  endif()
endfunction()
