# Cross build for 64-bit Windows with Debian's mingw-w64, posix thread model
# (package g++-mingw-w64-x86-64-posix). The win32 thread model has no
# std::thread or std::mutex, which the library needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HALVIK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HALVIK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVIK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVIK_MINGW_TRIPLE}-windres)

# Look for headers and libraries in the mingw tree only, never in the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${HALVIK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and winpthreads go into every binary, so that the
# DLL and the programs need only the system DLLs of Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# -O2 for release builds: at -O3 this GCC 12 reports a false -Wrestrict inside
# std::string assignment (GCC bug 105329), which -Werror turns into a failure.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags for release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags for release builds")
