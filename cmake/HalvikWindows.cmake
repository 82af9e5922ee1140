# Windows build of the C interface: halvik_daq.dll (no "lib" prefix), its import
# library libhalvik_daq.dll.a and halvik_daq.def, the list of exported names
# the linker wrote, for linkers that build their own import library from it
# (lib /def:halvik_daq.def /machine:x64).
if(NOT WIN32 OR NOT TARGET halvik_daq)
  return()
endif()
set_target_properties(halvik_daq PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
if(MINGW)
  target_link_options(halvik_daq PRIVATE "LINKER:--output-def,$<TARGET_FILE_DIR:halvik_daq>/halvik_daq.def")
endif()
