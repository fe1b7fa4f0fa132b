-- Headless session steps for the persistence test, chosen by TOLV_ARDOUR_STEP:
--   create: a new session with the plug-in on two tracks, the LV2 loaded with
--           the "Crafted" preset, the VST3 as it starts; run for a moment
--           and saved;
--   reopen: the saved session opened again, run for a moment and saved.
-- TOLV_ARDOUR_SESSION_DIR and TOLV_ARDOUR_SESSION_NAME name the session.
local step = os.getenv("TOLV_ARDOUR_STEP")
local folder = os.getenv("TOLV_ARDOUR_SESSION_DIR")
local name = os.getenv("TOLV_ARDOUR_SESSION_NAME")
local lv2_uri = os.getenv("TOLV_ARDOUR_LV2_URI")
local rate = 48000

-- quit() would let the script run on; an error ends it with a failure.
local function fail(message)
  error("session.lua: " .. message, 0)
end

-- The dummy backend is hidden until asked for, and it must run before any
-- plug-in is listed.
ARDOUR.config():set_hide_dummy_backend(false)
local backend = AudioEngine:set_backend("None (Dummy)", "", "")
if not backend then fail("no dummy audio backend") end
backend:set_device_name("Silence")
backend:set_sample_rate(rate)
backend:set_buffer_size(256)
if AudioEngine:start(false) ~= 0 then fail("the dummy audio engine did not start") end

local function add_track_with_plugin(track_name, unique_id, plugin_type, preset_label)
  local tracks = Session:new_audio_track(2, 2, nil, 1, track_name, ARDOUR.PresentationInfo.max_order,
    ARDOUR.TrackMode.Normal, true)
  local track = tracks:front()
  local processor = ARDOUR.LuaAPI.new_plugin(Session, unique_id, plugin_type, "")
  if processor:isnil() then fail("the " .. track_name .. " plug-in was not found") end
  if track:add_processor_by_index(processor, 0, nil, true) ~= 0 then
    fail("the " .. track_name .. " plug-in could not be added")
  end
  if not preset_label then return end
  local plugin = processor:to_insert():plugin(0)
  local preset = plugin:preset_by_label(preset_label)
  if not preset then fail("the " .. track_name .. " plug-in lists no preset " .. preset_label) end
  if not plugin:load_preset(preset) then fail("the " .. track_name .. " preset did not load") end
end

if step == "create" then
  if not create_session(folder, name, rate) then fail("cannot create the session") end
  add_track_with_plugin("LV2", lv2_uri, ARDOUR.PluginType.LV2, "Crafted")
  -- Loading a preset into the VST3 from here never returns (the host waits
  -- in restartComponent, called from the plug-in's setComponentState), so
  -- its state is put into the saved session instead.
  add_track_with_plugin("VST3", "TOLV", ARDOUR.PluginType.VST3, nil)
elseif step == "reopen" then
  if not load_session(folder, name) then fail("cannot open the saved session") end
else
  fail("unknown step " .. tostring(step))
end

local function track_peak(route)
  local meter = route:peak_meter()
  local peak = math.max(meter:meter_level(0, ARDOUR.MeterType.MeterPeak),
    meter:meter_level(1, ARDOUR.MeterType.MeterPeak))
  if not (peak > -200) then peak = -200 end -- silence reads as -inf
  return peak
end

local function all_tracks_sound()
  for route in Session:get_tracks():iter() do
    if track_peak(route) <= -60 then return false end
  end
  return true
end

-- Let the plug-ins process a while (their settings are applied in the audio
-- callback). A reopened session plays its loops: wait a little longer for
-- them on a busy machine. Then report each track's output level (the inputs
-- are silent, so it is the loops' sound) and save.
sleep(1)
for _ = 1, 10 do
  if step ~= "reopen" or all_tracks_sound() then break end
  sleep(1)
end
for route in Session:get_tracks():iter() do
  print(string.format("session.lua: peak %s %.1f", route:name(), track_peak(route)))
end
if Session:save_state("", false, false, false, false, false) ~= 0 then fail("saving the session failed") end
close_session()
print("session.lua: " .. step .. " ok")
