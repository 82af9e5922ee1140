# Library, header, pkg-config file and CMake package.
include(CMakePackageConfigHelpers)
install(TARGETS halvik_daq EXPORT HalvikDaqTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT HalvikDaqTargets NAMESPACE HalvikDaq::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/HalvikDaq)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/HalvikDaqConfig.cmake.in
  ${PROJECT_BINARY_DIR}/HalvikDaqConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/HalvikDaq)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/HalvikDaqConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/HalvikDaqConfig.cmake ${PROJECT_BINARY_DIR}/HalvikDaqConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/HalvikDaq)
configure_file(${PROJECT_SOURCE_DIR}/cmake/halvik_daq.pc.in ${PROJECT_BINARY_DIR}/halvik_daq.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/halvik_daq.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
