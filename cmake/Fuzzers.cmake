# The fuzz targets (tests/fuzz), built with clang's libFuzzer as a project of
# their own beside this g++ build; their short runs join this build's tests.
#
# ZORVA_BUILD_FUZZERS: AUTO (the default) builds them where clang++ can link a
# libFuzzer target, ON insists on it, OFF leaves them out.
set(ZORVA_BUILD_FUZZERS AUTO CACHE STRING "Build the fuzz targets with clang's libFuzzer: AUTO, ON or OFF")
set_property(CACHE ZORVA_BUILD_FUZZERS PROPERTY STRINGS AUTO ON OFF)

if(ZORVA_BUILD_FUZZERS)  # AUTO and ON are both true
  find_program(ZORVA_FUZZ_CXX NAMES clang++ clang++-14 DOC "clang++ for the fuzz targets")
  if(ZORVA_FUZZ_CXX AND NOT DEFINED ZORVA_FUZZ_CXX_LINKS_FUZZER)
    set(_probe ${CMAKE_BINARY_DIR}/CMakeFiles/fuzz-probe)
    file(WRITE ${_probe}/probe.cpp
      "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n")
    execute_process(
      COMMAND ${ZORVA_FUZZ_CXX} -fsanitize=fuzzer,address,undefined probe.cpp -o probe
      WORKING_DIRECTORY ${_probe}
      RESULT_VARIABLE _probe_result OUTPUT_QUIET ERROR_QUIET)
    if(_probe_result EQUAL 0)
      set(ZORVA_FUZZ_CXX_LINKS_FUZZER TRUE CACHE INTERNAL "")
    else()
      set(ZORVA_FUZZ_CXX_LINKS_FUZZER FALSE CACHE INTERNAL "")
    endif()
  endif()

  if(ZORVA_FUZZ_CXX AND ZORVA_FUZZ_CXX_LINKS_FUZZER)
    include(ExternalProject)
    set(_fuzz_build ${CMAKE_BINARY_DIR}/tests/fuzz)
    ExternalProject_Add(zorva_fuzzers
      SOURCE_DIR ${PROJECT_SOURCE_DIR}/tests/fuzz
      BINARY_DIR ${_fuzz_build}
      CMAKE_ARGS
        -DCMAKE_CXX_COMPILER=${ZORVA_FUZZ_CXX}
        -DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM}
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
      # One compile at a time beside the main build's own jobs.
      BUILD_COMMAND ${CMAKE_COMMAND} --build ${_fuzz_build} -j 1
      BUILD_ALWAYS ON
      INSTALL_COMMAND "")
    # CTest reads the fuzz project's tests once it has been configured.
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz-tests.cmake
      "if(EXISTS \"${_fuzz_build}/CTestTestfile.cmake\")\n"
      "  include(\"${_fuzz_build}/CTestTestfile.cmake\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_BINARY_DIR}/fuzz-tests.cmake)
    message(STATUS "Fuzz targets: with ${ZORVA_FUZZ_CXX}")
  elseif(ZORVA_BUILD_FUZZERS STREQUAL "ON")
    message(FATAL_ERROR "ZORVA_BUILD_FUZZERS=ON needs clang++ with libFuzzer "
                        "(Debian: clang, libclang-rt-14-dev)")
  else()
    message(STATUS "Fuzz targets: not built (no clang++ with libFuzzer)")
  endif()
endif()
