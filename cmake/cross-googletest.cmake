# GoogleTest for a cross build: Debian's packaged libgtest is built for the
# build machine only, so the phone builds compile the same release from its
# packaged source (/usr/src/googletest, package googletest) with the cross
# compiler. Only what a test links is built.
set(RAMCHECK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source tree for cross builds")
if(NOT EXISTS ${RAMCHECK_GTEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "no GoogleTest source at ${RAMCHECK_GTEST_SOURCE}: install Debian's googletest package")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${RAMCHECK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# The names find_package(GTest) gives on the build machine.
foreach(lib gtest gtest_main gmock gmock_main)
  if(TARGET ${lib} AND NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()
