-- First process: a new session with one stereo track that carries the
-- plug-in, fed by the dummy backend's constant (DC) source, so levels compare exactly. Prints the track's
-- level with the plug-in active and bypassed, then saves (and saves a user
-- preset when ZORVA_ARDOUR_PRESET names one).
local dir = assert(os.getenv("ZORVA_ARDOUR_SESSION_DIR"))

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
assert(backend, "no dummy backend")
backend:set_device_name("DC -6dBFS (+.5)")

local session = create_session(dir, "meter", 48000)
assert(session, "could not create the session")

local tracks = session:new_audio_track(2, 2, nil, 1, "Meter", ARDOUR.PresentationInfo.max_order,
                                       ARDOUR.TrackMode.Normal, true)
local track = tracks:front()
track:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)

-- VST3 unless ZORVA_ARDOUR_PLUGIN_TYPE names another format (LV2).
local format = os.getenv("ZORVA_ARDOUR_PLUGIN_TYPE") or "VST3"
local plugin = ARDOUR.LuaAPI.new_plugin(session, "Zorvane Meter", ARDOUR.PluginType[format], "")
assert(not plugin:isnil(), "Ardour does not know the plug-in")
assert(track:add_processor_by_index(plugin, 0, nil, true) == 0, "could not add the plug-in")

local function level()
  sleep(1)
  local meter = track:peak_meter()
  return string.format("%.3f %.3f", meter:meter_level(0, ARDOUR.MeterType.MeterPeak),
                       meter:meter_level(1, ARDOUR.MeterType.MeterPeak))
end

print("level-active " .. level())
plugin:deactivate()
print("level-bypassed " .. level())
plugin:activate()
print("level-active-again " .. level())

session:save_state("", false, false, false, false, false)

-- A user preset of the plug-in's state, when asked for.
local preset = os.getenv("ZORVA_ARDOUR_PRESET")
if preset then
  local record = plugin:to_insert():plugin(0):save_preset(preset)
  print("preset-saved " .. record.uri)
end

close_session()
quit()
