# Cross build for 64-bit Windows with mingw-w64: the companion tools. The
# gauge and the host that loads it stay 32-bit (i686-w64-mingw32.cmake),
# since the simulator is a 32-bit process.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORBITUNE_MINGW_PREFIX x86_64-w64-mingw32)
# The posix thread model: its libstdc++ has std::thread and std::mutex, which
# the map's server and the outputs use; winpthread is linked in statically.
find_program(CMAKE_CXX_COMPILER NAMES ${ORBITUNE_MINGW_PREFIX}-g++-posix REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
