# The export table comes first: the install rules below ship this library.
include(${CMAKE_CURRENT_LIST_DIR}/HalvikExports.cmake)

# Library, header, pkg-config file and CMake package, all in the "sdk" component so that the
# SDK can be installed on its own (cmake --install <build> --component sdk).
include(CMakePackageConfigHelpers)
install(TARGETS halvik_daq EXPORT HalvikDaqTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT sdk
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT sdk
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT sdk)
install(EXPORT HalvikDaqTargets NAMESPACE HalvikDaq::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/HalvikDaq COMPONENT sdk)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/HalvikDaqConfig.cmake.in
  ${PROJECT_BINARY_DIR}/HalvikDaqConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/HalvikDaq)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/HalvikDaqConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/HalvikDaqConfig.cmake ${PROJECT_BINARY_DIR}/HalvikDaqConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/HalvikDaq COMPONENT sdk)
# The .pc file locates the prefix relative to itself, so the tree works wherever
# `cmake --install --prefix` puts it (absolute install dirs are written as they are).
file(RELATIVE_PATH _halvik_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
string(REGEX REPLACE "/$" "" _halvik_up "${_halvik_up}")
set(HALVIK_PC_PREFIX "\${pcfiledir}/${_halvik_up}")
set(HALVIK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
set(HALVIK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(HALVIK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(HALVIK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(HALVIK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/halvik_daq.pc.in ${PROJECT_BINARY_DIR}/halvik_daq.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/halvik_daq.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT sdk)
