-- Third process: reopens the saved session and loads the user preset named by
-- ZORVA_ARDOUR_PRESET into the plug-in, as the preset menu of the plug-in
-- window does, then saves the session (asking the plug-in for its state).
local dir = assert(os.getenv("ZORVA_ARDOUR_SESSION_DIR"))
local name = assert(os.getenv("ZORVA_ARDOUR_PRESET"))

local backend = AudioEngine:set_backend("None (Dummy)", "", "")
assert(backend, "no dummy backend")
backend:set_device_name("DC -6dBFS (+.5)")

local session = load_session(dir, "meter")
assert(session, "could not load the session")

local plugin = session:route_by_name("Meter"):nth_plugin(0):to_insert():plugin(0)
local record = plugin:preset_by_label(name)
assert(record, "Ardour does not list the preset " .. name)
print("preset-loading " .. record.uri)
io.stdout:flush()
print("preset-loaded " .. tostring(plugin:load_preset(record)))
io.stdout:flush()

-- The library applies a restored state on its own thread.
sleep(1)
session:save_state("", false, false, false, false, false)
close_session()
quit()
