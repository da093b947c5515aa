# Sanitizer builds: -DZORVA_SANITIZE=address,undefined or thread.
#
# Every test of such a build runs with the sanitizers' options set: the first
# report fails the test, and the suppression files in tests/sanitizers name
# the third-party libraries whose own reports are not ours to fix (by library,
# never by a function of ours).
set(ZORVA_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")

if(ZORVA_SANITIZE)
  add_compile_options(-fsanitize=${ZORVA_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${ZORVA_SANITIZE})
endif()

set(_suppressions ${PROJECT_SOURCE_DIR}/tests/sanitizers)
# As ENVIRONMENT_MODIFICATION entries (VARIABLE=set:VALUE).
set(ZORVA_SANITIZER_ENVIRONMENT
  "ASAN_OPTIONS=set:halt_on_error=1:detect_leaks=1"
  "LSAN_OPTIONS=set:suppressions=${_suppressions}/lsan.supp:print_suppressions=0"
  "UBSAN_OPTIONS=set:halt_on_error=1:print_stacktrace=1:suppressions=${_suppressions}/ubsan.supp"
  "TSAN_OPTIONS=set:halt_on_error=1:second_deadlock_stack=1:suppressions=${_suppressions}/tsan.supp")

# Gives the sanitizer options to the tests of the calling directory: those
# added with add_test, and those that gtest_discover_tests finds for each
# target named. The latter exist only once CTest runs, so a CTest include
# file (read after the discovered tests) sets theirs.
function(zorva_sanitizer_test_environment)
  if(NOT ZORVA_SANITIZE)
    return()
  endif()
  get_property(_tests DIRECTORY PROPERTY TESTS)
  if(_tests)
    set_property(TEST ${_tests} APPEND PROPERTY ENVIRONMENT_MODIFICATION ${ZORVA_SANITIZER_ENVIRONMENT})
  endif()
  set(_script "")
  foreach(_target ${ARGN})
    string(APPEND _script
      "if(${_target}_TESTS)\n"
      "  set_tests_properties(\${${_target}_TESTS} PROPERTIES ENVIRONMENT_MODIFICATION \"${ZORVA_SANITIZER_ENVIRONMENT}\")\n"
      "endif()\n")
  endforeach()
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/sanitizer-environment.cmake "${_script}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/sanitizer-environment.cmake)
endfunction()
