-- Second process: reopens the saved session, checks the plug-in is there and
-- the track's level, then saves again (asking the plug-in for its state).
local dir = assert(os.getenv("ZORVA_ARDOUR_SESSION_DIR"))

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
assert(backend, "no dummy backend")
backend:set_device_name("DC -6dBFS (+.5)")

local session = load_session(dir, "meter")
assert(session, "could not load the session")

local track = session:route_by_name("Meter")
assert(not track:isnil(), "the track is gone")
local plugin = track:nth_plugin(0)
assert(not plugin:isnil(), "the plug-in is gone")
print("plugin " .. plugin:display_name())
print("plugin-active " .. tostring(plugin:active()))

sleep(1)
local meter = track:peak_meter()
print(string.format("level-reloaded %.3f %.3f", meter:meter_level(0, ARDOUR.MeterType.MeterPeak),
                    meter:meter_level(1, ARDOUR.MeterType.MeterPeak)))

session:save_state("", false, false, false, false, false)
close_session()
quit()
