# Writes docs/messages.md into a C++ header as bytes, so that the C++ wrapper (halvik_daq.hpp)
# reads the English meanings of the library's texts from the page itself and cannot drift
# from it. Run with -DINPUT=<messages.md> -DOUTPUT=<halvik_daq_messages.hpp>.
cmake_minimum_required(VERSION 3.25)
foreach(var INPUT OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(READ "${INPUT}" bytes HEX)
if(bytes STREQUAL "")
  message(FATAL_ERROR "${INPUT} is empty")
endif()
# Sixteen bytes a line: "0x23, 0x20, ..."
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
# (CMake's regular expressions have no {n}: the group is written out.)
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line_of_bytes)
string(REGEX REPLACE "(${line_of_bytes})" "\\1\n    " bytes "${bytes}")

file(WRITE "${OUTPUT}.tmp"
  "// Generated from docs/messages.md when the SDK is built: edit the page, not this file.\n"
  "// The page's bytes, UTF-8, for halvik::daq::meaning_of in halvik_daq.hpp.\n"
  "#ifndef HALVIK_DAQ_MESSAGES_HPP\n"
  "#define HALVIK_DAQ_MESSAGES_HPP\n\n"
  "namespace halvik {\nnamespace daq {\nnamespace detail {\n\n"
  "inline constexpr unsigned char kMessagesPage[] = {\n    ${bytes}\n};\n\n"
  "}  // namespace detail\n}  // namespace daq\n}  // namespace halvik\n\n"
  "#endif  // HALVIK_DAQ_MESSAGES_HPP\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
