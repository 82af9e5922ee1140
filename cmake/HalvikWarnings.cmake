# Warnings for the project's own targets only (never for system headers).
add_library(halvik_warnings INTERFACE)
if(MSVC)
  target_compile_options(halvik_warnings INTERFACE /W4 $<$<BOOL:${HALVIK_WERROR}>:/WX>)
else()
  # Clang (the fuzz build) has no -Wshadow=local.
  target_compile_options(halvik_warnings INTERFACE -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
    $<$<BOOL:${HALVIK_WERROR}>:-Werror>)
endif()
