# What the bundle checks share: how a plug-in binary links the library.
# Included by CheckBundle.cmake (VST3) and CheckLv2Bundle.cmake (LV2), which
# collect their findings with fail() and report them together.

set(failures "")
macro(fail message)
  string(APPEND failures "  ${message}\n")
endmacro()

find_program(READELF readelf REQUIRED)
function(readelf_output out)
  execute_process(COMMAND ${READELF} ${ARGN}
    OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf ${ARGN} failed: ${error}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# check_linkage(BINARY file SONAME name RUNPATH path LOADED_FROM regex EXPORTS name...)
#   The binary needs the library by its SONAME and no other of ours, finds it
#   through a RUNPATH of `path` (no old-style RPATH, which would outrank
#   LD_LIBRARY_PATH), imports every session function and defines none, uses
#   no C++ symbol of the library, exports exactly EXPORTS, and the loader
#   resolves the library to a path matching LOADED_FROM.
function(check_linkage)
  cmake_parse_arguments(ARG "" "BINARY;SONAME;RUNPATH;LOADED_FROM" "EXPORTS" ${ARGN})
  readelf_output(dynamic -d -W "${ARG_BINARY}")
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*libZorva[^\n]*" zorva_needed "${dynamic}")
  list(LENGTH zorva_needed zorva_needed_count)
  if(NOT zorva_needed MATCHES "\\[${ARG_SONAME}\\]" OR NOT zorva_needed_count EQUAL 1)
    fail("plug-in should need ${ARG_SONAME} alone of ours: ${zorva_needed}")
  endif()
  string(REPLACE "$" "\\$" runpath "${ARG_RUNPATH}")
  string(REPLACE "." "\\." runpath "${runpath}")
  if(NOT dynamic MATCHES "\\(RUNPATH\\)[^\n]*\\[${runpath}\\]")
    fail("plug-in RUNPATH is not ${ARG_RUNPATH}")
  endif()
  if(dynamic MATCHES "\\(RPATH\\)")
    fail("plug-in carries an RPATH entry")
  endif()

  readelf_output(symbols --dyn-syms -W "${ARG_BINARY}")
  set(session_functions
    zorva_session_create zorva_session_destroy zorva_session_make_view
    zorva_session_push_audio zorva_session_reset_loudness zorva_session_reset_restart
    zorva_session_copy_state zorva_session_set_state zorva_session_get_scale
    zorva_session_set_resize_handler zorva_session_set_non_realtime zorva_free)
  foreach(function IN LISTS session_functions)
    if(NOT symbols MATCHES "UND ${function}\n")
      fail("${function} is not imported")
    endif()
  endforeach()
  string(REGEX MATCHALL "[^\n]* zorva_[a-z_]+\n" zorva_symbols "${symbols}")
  foreach(line IN LISTS zorva_symbols)
    if(NOT line MATCHES " UND ")
      fail("plug-in defines ${line}")
    endif()
  endforeach()
  if(symbols MATCHES "_ZN5zorva")
    fail("plug-in uses C++ symbols of the library")
  endif()

  # No "unique" symbol either, which would keep the loader from unloading it.
  string(REGEX MATCHALL "[^\n]* (GLOBAL|WEAK|UNIQUE) +DEFAULT +[0-9]+ [^\n]*" exported "${symbols}")
  list(JOIN ARG_EXPORTS "|" names)
  foreach(line IN LISTS exported)
    if(NOT line MATCHES " (${names})$")
      fail("plug-in exports more than ${ARG_EXPORTS}: ${line}")
    endif()
  endforeach()
  list(LENGTH exported exported_count)
  list(LENGTH ARG_EXPORTS expected_count)
  if(NOT exported_count EQUAL expected_count)
    fail("plug-in exports ${exported_count} symbols, expected ${ARG_EXPORTS}")
  endif()

  # The loader resolves the library inside the bundle, not from the build
  # tree or the system.
  find_program(LDD ldd)
  if(LDD)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${LDD} "${ARG_BINARY}"
      OUTPUT_VARIABLE resolved RESULT_VARIABLE status)
    if(NOT resolved MATCHES "${ARG_SONAME} => ${ARG_LOADED_FROM}")
      fail("the loader does not find ${ARG_SONAME} in the bundle:\n${resolved}")
    endif()
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()
