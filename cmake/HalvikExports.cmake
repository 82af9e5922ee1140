# Restrict the shared library's dynamic symbol table to the C interface. Hidden visibility
# alone leaves weak standard-library template instantiations exported.
if(TARGET halvik_daq AND NOT WIN32 AND NOT APPLE)
  set(_halvik_map ${CMAKE_CURRENT_LIST_DIR}/halvik_daq.map)
  target_link_options(halvik_daq PRIVATE "LINKER:--version-script=${_halvik_map}")
  set_property(TARGET halvik_daq APPEND PROPERTY LINK_DEPENDS ${_halvik_map})
endif()
