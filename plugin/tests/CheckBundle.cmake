# Checks the VST3 bundle's layout and how its binary links the library.
#   cmake -DBUNDLE=<…/Zorvane Meter.vst3> -DLIBRARY_SONAME=libZorvaEmbeddedUI.so.1 -P CheckBundle.cmake

include(${CMAKE_CURRENT_LIST_DIR}/BinaryLinkage.cmake)

set(binary "${BUNDLE}/Contents/x86_64-linux/Zorvane Meter.so")
set(frameworks "${BUNDLE}/Contents/Frameworks")
set(library "${frameworks}/${LIBRARY_SONAME}")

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

# The copied library answers to that SONAME.
if(EXISTS "${library}")
  readelf_output(library_dynamic -d -W "${library}")
  if(NOT library_dynamic MATCHES "\\(SONAME\\)[^\n]*\\[${LIBRARY_SONAME}\\]")
    fail("library in Contents/Frameworks has another SONAME")
  endif()
endif()

# Only the VST3 entry points are exported.
check_linkage(BINARY "${binary}" SONAME "${LIBRARY_SONAME}" RUNPATH "$ORIGIN/../Frameworks"
  LOADED_FROM "[^\n]*/Contents/x86_64-linux/\\.\\./Frameworks/${LIBRARY_SONAME}"
  EXPORTS GetPluginFactory ModuleEntry ModuleExit)

if(failures)
  message(FATAL_ERROR "bundle ${BUNDLE}:\n${failures}")
endif()
message(STATUS "bundle layout and linkage ok: ${BUNDLE}")
