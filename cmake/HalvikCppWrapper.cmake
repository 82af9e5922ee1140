# The C++ wrapper: include/halvik_daq.hpp (header-only) and halvik_daq_messages.hpp, the
# meanings page docs/messages.md as bytes, generated into the build tree's include folder.
# Both reach users through the library's include directories, pkg-config and
# find_package(HalvikDaq), and are installed with the SDK (component sdk).
set(HALVIK_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
set(HALVIK_MESSAGES_HEADER ${HALVIK_GENERATED_INCLUDE_DIR}/halvik_daq_messages.hpp)
add_custom_command(OUTPUT ${HALVIK_MESSAGES_HEADER}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/docs/messages.md -DOUTPUT=${HALVIK_MESSAGES_HEADER}
          -P ${PROJECT_SOURCE_DIR}/cmake/generate_messages_header.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/messages.md ${PROJECT_SOURCE_DIR}/cmake/generate_messages_header.cmake
  COMMENT "Writing docs/messages.md into halvik_daq_messages.hpp")
add_custom_target(halvik_daq_messages_header ALL DEPENDS ${HALVIK_MESSAGES_HEADER})
add_dependencies(halvik_daq halvik_daq_messages_header)
target_include_directories(halvik_daq PUBLIC $<BUILD_INTERFACE:${HALVIK_GENERATED_INCLUDE_DIR}>)
install(FILES ${PROJECT_SOURCE_DIR}/include/halvik_daq.hpp ${HALVIK_MESSAGES_HEADER}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)
