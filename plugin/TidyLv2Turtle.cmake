# Takes out of the Turtle JUCE writes into the LV2 bundle what says nothing
# or says something false:
#   - the maintainer's homepage and e-mail when they are empty: "<>" is the
#     IRI of the document itself, so a host would list the dsp.ttl file as
#     the author's mailbox;
#   - the presets of the processor's programs: it has one, which carries no
#     state, and a host would offer it as a preset that does nothing.
# Fails when either is still there afterwards (a JUCE that writes them in
# another form), rather than installing them.
#   cmake -DBUNDLE=<…/Zorvane Meter.lv2> -P TidyLv2Turtle.cmake

foreach(name manifest dsp)
  if(NOT EXISTS "${BUNDLE}/${name}.ttl")
    message(FATAL_ERROR "missing ${BUNDLE}/${name}.ttl")
  endif()
endforeach()

file(READ "${BUNDLE}/dsp.ttl" dsp)
string(REGEX REPLACE "[ \t]*foaf:(homepage|mbox) <> ;\n" "" dsp "${dsp}")
if(dsp MATCHES "<>")
  message(FATAL_ERROR "dsp.ttl still names the empty IRI <>")
endif()
file(WRITE "${BUNDLE}/dsp.ttl" "${dsp}")

# A preset is one statement: "<…:presetN>" up to the full stop that ends a
# line, and the blank line after it.
file(READ "${BUNDLE}/manifest.ttl" manifest)
string(REGEX REPLACE "<[^>\n]*:preset[0-9]+>\n\ta pset:Preset ;\n([^\n]*[^.\n]\n)*[^\n]*\\.\n\n?" "" manifest "${manifest}")
if(manifest MATCHES "pset:Preset")
  message(FATAL_ERROR "manifest.ttl still lists a preset")
endif()
file(WRITE "${BUNDLE}/manifest.ttl" "${manifest}")
