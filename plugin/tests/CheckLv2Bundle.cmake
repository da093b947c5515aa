# Checks the LV2 bundle's layout and how its binary links the library.
#   cmake -DBUNDLE=<…/Zorvane Meter.lv2> -DLIBRARY_SONAME=libZorvaEmbeddedUI.so.1 -P CheckLv2Bundle.cmake

set(failures "")
macro(fail message)
  string(APPEND failures "  ${message}\n")
endmacro()

set(binary "${BUNDLE}/Zorvane Meter.so")
foreach(file "${binary}" "${BUNDLE}/${LIBRARY_SONAME}" "${BUNDLE}/manifest.ttl" "${BUNDLE}/dsp.ttl" "${BUNDLE}/ui.ttl")
  if(NOT EXISTS "${file}")
    fail("missing ${file}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "bundle ${BUNDLE}:\n${failures}")
endif()

find_program(READELF readelf REQUIRED)
function(readelf_output out)
  execute_process(COMMAND ${READELF} ${ARGN}
    OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf ${ARGN} failed: ${error}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The library by its SONAME, found beside the binary through RUNPATH, and no
# old-style RPATH (which would outrank LD_LIBRARY_PATH).
readelf_output(dynamic -d -W "${binary}")
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*libZorva[^\n]*" zorva_needed "${dynamic}")
if(NOT zorva_needed MATCHES "\\[${LIBRARY_SONAME}\\]" OR NOT zorva_needed MATCHES "^[^;]*$")
  fail("plug-in should need ${LIBRARY_SONAME} alone of ours: ${zorva_needed}")
endif()
if(NOT dynamic MATCHES "\\(RUNPATH\\)[^\n]*\\[\\$ORIGIN\\]")
  fail("plug-in RUNPATH is not $ORIGIN")
endif()
if(dynamic MATCHES "\\(RPATH\\)")
  fail("plug-in carries an RPATH entry")
endif()

# The library's code stays in the library: its functions imported, none
# defined; only the two LV2 descriptor functions exported.
readelf_output(symbols --dyn-syms -W "${binary}")
if(NOT symbols MATCHES "UND zorva_session_create\n")
  fail("zorva_session_create is not imported")
endif()
string(REGEX MATCHALL "[^\n]* zorva_[a-z_]+\n" zorva_symbols "${symbols}")
foreach(line IN LISTS zorva_symbols)
  if(NOT line MATCHES " UND ")
    fail("plug-in defines ${line}")
  endif()
endforeach()
string(REGEX MATCHALL "[^\n]* (GLOBAL|WEAK|UNIQUE) +DEFAULT +[0-9]+ [^\n]*" exported "${symbols}")
foreach(line IN LISTS exported)
  if(NOT line MATCHES " (lv2_descriptor|lv2ui_descriptor)$")
    fail("plug-in exports more than the LV2 descriptors: ${line}")
  endif()
endforeach()
list(LENGTH exported exported_count)
if(NOT exported_count EQUAL 2)
  fail("plug-in exports ${exported_count} symbols, expected lv2_descriptor and lv2ui_descriptor")
endif()

# The loader resolves the library inside the bundle.
find_program(LDD ldd)
if(LDD)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH ${LDD} "${binary}"
    OUTPUT_VARIABLE resolved RESULT_VARIABLE status)
  if(NOT resolved MATCHES "${LIBRARY_SONAME} => [^\n]*/Zorvane Meter\\.lv2/${LIBRARY_SONAME}")
    fail("the loader does not find ${LIBRARY_SONAME} in the bundle:\n${resolved}")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "bundle ${BUNDLE}:\n${failures}")
endif()
message(STATUS "LV2 bundle layout and linkage ok: ${BUNDLE}")
