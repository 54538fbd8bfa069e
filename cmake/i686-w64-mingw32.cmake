# Cross build for 32-bit Windows with mingw-w64: the gauge and the host that
# loads it.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ORBITUNE_MINGW_PREFIX i686-w64-mingw32)
# The win32 thread model needs no winpthread DLL beside the module.
find_program(CMAKE_CXX_COMPILER NAMES ${ORBITUNE_MINGW_PREFIX}-g++-win32 ${ORBITUNE_MINGW_PREFIX}-g++
             REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

