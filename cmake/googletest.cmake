# GoogleTest for the native builds: the system's library, or, where that is built for
# another architecture (the 32-bit build), compiled here from the sources Debian ships.
set(PLV3_GTEST_SOURCE "" CACHE PATH "Build GoogleTest from these sources instead of using the system's library")
if(PLV3_GTEST_SOURCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${PLV3_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Not our code: its warnings are not ours to fix, and the test command fails on any.
  target_compile_options(gtest PRIVATE -w)
  target_compile_options(gtest_main PRIVATE -w)
else()
  find_package(GTest REQUIRED)
endif()
