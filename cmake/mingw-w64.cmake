# What both mingw-w64 toolchain files share, once ORBITUNE_MINGW_PREFIX and
# the C++ compiler are chosen: the resource compiler, and the cross root as
# the only place to find the target's headers and libraries.
set(CMAKE_SYSTEM_NAME Windows)
find_program(CMAKE_RC_COMPILER NAMES ${ORBITUNE_MINGW_PREFIX}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${ORBITUNE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
