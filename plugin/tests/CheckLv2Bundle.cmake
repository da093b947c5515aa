# Checks the LV2 bundle's layout and how its binary links the library.
#   cmake -DBUNDLE=<…/Zorvane Meter.lv2> -DLIBRARY_SONAME=libZorvaEmbeddedUI.so.1 -P CheckLv2Bundle.cmake

include(${CMAKE_CURRENT_LIST_DIR}/BinaryLinkage.cmake)

set(binary "${BUNDLE}/Zorvane Meter.so")
foreach(file "${binary}" "${BUNDLE}/${LIBRARY_SONAME}" "${BUNDLE}/manifest.ttl" "${BUNDLE}/dsp.ttl" "${BUNDLE}/ui.ttl")
  if(NOT EXISTS "${file}")
    fail("missing ${file}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "bundle ${BUNDLE}:\n${failures}")
endif()

# The library beside the binary; only the two LV2 descriptor functions exported.
check_linkage(BINARY "${binary}" SONAME "${LIBRARY_SONAME}" RUNPATH "$ORIGIN"
  LOADED_FROM "[^\n]*/Zorvane Meter\\.lv2/${LIBRARY_SONAME}"
  EXPORTS lv2_descriptor lv2ui_descriptor)

if(failures)
  message(FATAL_ERROR "bundle ${BUNDLE}:\n${failures}")
endif()
message(STATUS "LV2 bundle layout and linkage ok: ${BUNDLE}")
