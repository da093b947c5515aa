# Checks the VST3 bundle's layout and how its binary links the library.
#   cmake -DBUNDLE=<…/Zorvane Meter.vst3> -DLIBRARY_SONAME=libZorvaEmbeddedUI.so.1 -P CheckBundle.cmake

set(failures "")
macro(fail message)
  string(APPEND failures "  ${message}\n")
endmacro()

set(binary "${BUNDLE}/Contents/x86_64-linux/Zorvane Meter.so")
set(frameworks "${BUNDLE}/Contents/Frameworks")
set(library "${frameworks}/${LIBRARY_SONAME}")

find_program(READELF readelf REQUIRED)

function(readelf_output out)
  execute_process(COMMAND ${READELF} ${ARGN}
    OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf ${ARGN} failed: ${error}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Layout.
if(NOT EXISTS "${binary}" OR IS_DIRECTORY "${binary}")
  message(FATAL_ERROR "missing plug-in binary: ${binary}")
endif()
if(NOT EXISTS "${library}")
  fail("missing ${LIBRARY_SONAME} in Contents/Frameworks")
endif()
if(NOT EXISTS "${frameworks}/libZorvaEmbeddedUI.so")
  fail("missing libZorvaEmbeddedUI.so in Contents/Frameworks")
endif()

# The plug-in's dynamic section: the library by its SONAME, found through a
# RUNPATH relative to the binary, and no old-style RPATH.
readelf_output(dynamic -d -W "${binary}")
if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[${LIBRARY_SONAME}\\]")
  fail("plug-in does not need ${LIBRARY_SONAME}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*libZorva[^\n]*" zorva_needed "${dynamic}")
list(LENGTH zorva_needed zorva_needed_count)
if(NOT zorva_needed_count EQUAL 1)
  fail("plug-in needs ${zorva_needed_count} libraries of ours, expected 1: ${zorva_needed}")
endif()
if(NOT dynamic MATCHES "\\(RUNPATH\\)[^\n]*\\[\\$ORIGIN/\\.\\./Frameworks\\]")
  fail("plug-in RUNPATH is not $ORIGIN/../Frameworks")
endif()
if(dynamic MATCHES "\\(RPATH\\)")
  fail("plug-in carries an RPATH entry")
endif()

# The copied library answers to that SONAME.
if(EXISTS "${library}")
  readelf_output(library_dynamic -d -W "${library}")
  if(NOT library_dynamic MATCHES "\\(SONAME\\)[^\n]*\\[${LIBRARY_SONAME}\\]")
    fail("library in Contents/Frameworks has another SONAME")
  endif()
endif()

# The plug-in holds nothing of the library: the session functions are
# imported, none defined, and no C++ symbol of the library is used.
readelf_output(symbols --dyn-syms -W "${binary}")
set(session_functions
  zorva_session_create zorva_session_destroy zorva_session_make_view
  zorva_session_push_audio zorva_session_reset_loudness zorva_session_reset_restart
  zorva_session_copy_state zorva_session_set_state zorva_session_get_scale
  zorva_session_set_resize_handler zorva_free)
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

# Only the VST3 entry points are exported, and no "unique" symbol would keep
# the dynamic loader from unloading the module.
string(REGEX MATCHALL "[^\n]* (GLOBAL|WEAK|UNIQUE) +DEFAULT +[0-9]+ [^\n]*" exported "${symbols}")
foreach(line IN LISTS exported)
  if(NOT line MATCHES " (GetPluginFactory|ModuleEntry|ModuleExit)$")
    fail("plug-in exports more than the VST3 entry points: ${line}")
  endif()
endforeach()
list(LENGTH exported exported_count)
if(NOT exported_count EQUAL 3)
  fail("plug-in exports ${exported_count} symbols, expected GetPluginFactory, ModuleEntry and ModuleExit")
endif()

# The loader resolves the library inside the bundle, not from the build tree
# or the system.
find_program(LDD ldd)
if(LDD)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${LDD} "${binary}"
    OUTPUT_VARIABLE resolved RESULT_VARIABLE status)
  if(NOT resolved MATCHES "${LIBRARY_SONAME} => [^\n]*/Contents/x86_64-linux/\\.\\./Frameworks/${LIBRARY_SONAME}")
    fail("the loader does not find ${LIBRARY_SONAME} in the bundle:\n${resolved}")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "bundle ${BUNDLE}:\n${failures}")
endif()
message(STATUS "bundle layout and linkage ok: ${BUNDLE}")
