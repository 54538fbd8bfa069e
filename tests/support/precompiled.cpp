// The translation unit CMake compiles the tests' shared precompiled header
// with (tests/CMakeLists.txt); it holds nothing of its own.
