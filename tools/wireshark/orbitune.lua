-- Wireshark dissector for the OrbiTune link: UDP port 2424.
--
-- Install: copy this file into Wireshark's personal Lua plugins folder
-- (Help > About Wireshark > Folders), or load it for one run:
--   tshark -X lua_script:tools/wireshark/orbitune.lua -r capture.pcap
--
-- Every field is filterable as orbitune.<name> (orbitune.lat, orbitune.ias,
-- orbitune.ap_set.hdgst, orbitune.point.NAME, ...), named as in
-- docs/protocol.md, with its unit beside the value.

local orbitune = Proto("orbitune", "OrbiTune link")

local PORT = 2424
local VERSION = 0x10020310
local POSITION_BYTES = 460
local ROUTE_HEADER_BYTES = 24
local ROUTE_POINT_BYTES = 28
local POINTS_PER_ROUTE = 50
local MAX_REQUEST_BYTES = 4

local MESSAGE_NAMES = {
  [1] = "Position report",
  [2] = "Route",
  [4] = "Command",
  [8] = "Peer route",
  [16] = "Unicast request",
}

-- The position record after its two header words:
-- { offset, name, kind, size, unit, meaning }.
local POSITION_FIELDS = {
  { 8, "Tailno", "text", 8, "", "tail number (registration), zero-padded, no terminator when full" },
  { 16, "ICAO", "text", 8, "", "aircraft type designator" },
  { 24, "CallSign", "text", 8, "", "flight number or call sign" },
  { 32, "Source", "text", 16, "", "sending simulator; the module writes \"FS9\"" },
  { 48, "LandingG", "i32", 4, "", "landing gear down" },
  { 52, "PBreak", "f32", 4, "", "parking brake set" },
  { 56, "Flaps", "f32", 4, "fraction", "flap position" },
  { 60, "SBreak", "f32", 4, "", "speed brake extended" },
  { 64, "lat", "f64", 8, "degrees", "latitude, north positive" },
  { 72, "lon", "f64", 8, "degrees", "longitude, east positive" },
  { 80, "elev", "f64", 8, "metres", "altitude above sea level" },
  { 88, "theta", "f32", 4, "degrees", "pitch attitude, nose up positive" },
  { 92, "phi", "f32", 4, "degrees", "bank" },
  { 96, "psi", "f32", 4, "degrees", "heading" },
  { 100, "free", "f32", 4, "", "unused" },
  { 104, "mvar", "f32", 4, "degrees", "magnetic variation" },
  { 108, "alpha", "f32", 4, "degrees", "angle of attack" },
  { 112, "beta", "f32", 4, "degrees", "sideslip" },
  { 116, "gs", "f32", 4, "m/s", "ground speed" },
  { 120, "ias", "f32", 4, "knots", "indicated airspeed" },
  { 124, "mach", "f32", 4, "Mach", "Mach number" },
  { 128, "tas", "f32", 4, "m/s", "true airspeed" },
  { 132, "alti", "f32", 4, "inHg", "altimeter setting" },
  { 136, "vvifpm", "f32", 4, "ft/min", "vertical speed" },
  { 140, "wspeed", "f32", 4, "", "wind speed, as the simulator reports it, unconverted" },
  { 144, "wdir", "f32", 4, "degrees", "wind direction" },
  { 148, "otemp", "f32", 4, "", "outside air temperature, as the simulator reports it, unconverted" },
  { 152, "altdial", "f32", 4, "feet", "autopilot altitude setting" },
  { 156, "holddial", "f32", 4, "feet", "altitude hold setting; reports carry altdial" },
  { 160, "vnavdial", "f32", 4, "", "unused" },
  { 164, "speeddial", "f32", 4, "knots or Mach", "autopilot speed setting; a Mach number when speedismach is 1" },
  { 168, "hdgdial", "f32", 4, "degrees", "autopilot heading setting" },
  { 172, "vspeeddial", "f32", 4, "ft/min", "autopilot vertical speed setting" },
  { 176, "fdmode", "i32", 4, "", "0 neither, 1 flight director only, 2 autopilot engaged" },
  { 180, "speedismach", "i32", 4, "", "1: speeddial is a Mach number, 0: knots" },
  { 184, "speedst", "i32", 4, "", "speed control: 0 off, 1 armed, 2 holding" },
  { 188, "lnavst", "i32", 4, "", "lateral navigation hold" },
  { 192, "vnavst", "i32", 4, "", "unused" },
  { 196, "hdgst", "i32", 4, "", "heading hold" },
  { 200, "locst", "i32", 4, "", "localizer hold" },
  { 204, "altst", "i32", 4, "", "altitude hold" },
  { 208, "vsst", "i32", 4, "", "vertical speed hold" },
  { 212, "gsst", "i32", 4, "", "glide slope hold" },
  { 216, "obs1p", "f32", 4, "degrees", "NAV1 course selector" },
  { 220, "lcst", "i32", 4, "", "mode status word" },
  { 224, "obs2p", "f32", 4, "degrees", "NAV2 course selector" },
  { 228, "n1status", "i32", 4, "", "mode status word" },
  { 232, "apsource", "i32", 4, "", "navigation source: 2 = GPS drives NAV1, otherwise the value a peer last set" },
  { 236, "mfdmode", "i32", 4, "", "display mode, as a peer last set" },
  { 240, "mfdshow", "i32", 4, "", "display selection, as a peer last set" },
  { 244, "mfdrange", "f32", 4, "", "display range, a whole number, as a peer last set" },
  { 248, "nav1pwr", "i32", 4, "", "NAV1 power" },
  { 252, "nav2pwr", "i32", 4, "", "NAV2 power" },
  { 256, "com1pwr", "i32", 4, "", "COM1 power" },
  { 260, "com2pwr", "i32", 4, "", "COM2 power" },
  { 264, "adf1pwr", "i32", 4, "", "ADF1 power" },
  { 268, "adf2pwr", "i32", 4, "", "ADF2 power" },
  { 272, "dmepwr", "i32", 4, "", "DME power" },
  { 276, "gpspwr", "i32", 4, "", "GPS power" },
  { 280, "nav1freq", "i32", 4, "10 kHz", "NAV1 active frequency, hundredths of a MHz (11130 = 111.30 MHz)" },
  { 284, "nav2freq", "i32", 4, "10 kHz", "NAV2 active frequency" },
  { 288, "com1freq", "i32", 4, "10 kHz", "COM1 active frequency (11850 = 118.50 MHz)" },
  { 292, "com2freq", "i32", 4, "10 kHz", "COM2 active frequency" },
  { 296, "adf1freq", "i32", 4, "kHz", "ADF1 active frequency, whole kHz" },
  { 300, "adf2freq", "i32", 4, "kHz", "ADF2 active frequency, whole kHz" },
  { 304, "dmefreq", "i32", 4, "", "unused" },
  { 308, "nav1sfreq", "i32", 4, "10 kHz", "NAV1 standby frequency" },
  { 312, "nav2sfreq", "i32", 4, "10 kHz", "NAV2 standby frequency" },
  { 316, "com1sfreq", "i32", 4, "10 kHz", "COM1 standby frequency" },
  { 320, "com2sfreq", "i32", 4, "10 kHz", "COM2 standby frequency" },
  { 324, "adf1sfreq", "i32", 4, "kHz", "ADF1 standby frequency, as a peer last set" },
  { 328, "adf2sfreq", "i32", 4, "kHz", "ADF2 standby frequency, as a peer last set" },
  { 332, "dmesfreq", "i32", 4, "", "unused" },
  { 336, "xpderc", "i32", 4, "code", "transponder code, its four octal digits as a decimal number (7700)" },
  { 340, "xpdermode", "i32", 4, "", "transponder mode, as a peer last set" },
  { 344, "xpdersqk", "i32", 4, "", "unused" },
  { 348, "radaux1", "i32", 4, "", "as a peer last set" },
  { 352, "radaux2", "i32", 4, "", "as a peer last set" },
  { 356, "acf_set", "u32", 4, "", "aircraft group set word; no bit is defined" },
  { 360, "pos_set", "u32", 4, "", "position group set word" },
  { 364, "ap_set", "u32", 4, "", "autopilot group set word" },
  { 368, "rad_set", "u32", 4, "", "radio group set word" },
  { 372, "reserved1", "i32", 4, "", "reserved" },
  { 376, "reserved2", "i32", 4, "", "reserved" },
  { 380, "vso", "f32", 4, "knots", "stall speed, landing configuration" },
  { 384, "vs", "f32", 4, "knots", "stall speed, clean" },
  { 388, "vfe", "f32", 4, "knots", "carries the design cruise speed" },
  { 392, "vno", "f32", 4, "", "unused" },
  { 396, "vne", "f32", 4, "knots", "maximum speed (barber pole)" },
  { 400, "mmo", "f32", 4, "Mach", "maximum operating Mach number" },
  { 404, "zulusecs", "f32", 4, "s", "UTC time of day, whole seconds" },
  { 408, "localsecs", "f32", 4, "s", "local time of day, whole seconds" },
  { 412, "maxfuel", "f32", 4, "gal × 6.84", "fuel capacity in US gallons times 6.84" },
  { 416, "totfuel", "f32", 4, "kg", "fuel on board" },
  { 420, "payloadweight", "f32", 4, "lb", "total weight less empty weight" },
  { 424, "totalweight", "f32", 4, "lb", "total weight" },
  { 428, "fdpitch", "f32", 4, "degrees", "flight director pitch" },
  { 432, "fdroll", "f32", 4, "degrees", "flight director bank" },
  { 436, "msl", "f32", 4, "metres", "altitude above sea level" },
  { 440, "agl", "f32", 4, "metres", "height above ground" },
  { 444, "rho", "f32", 4, "kg/m³", "air density" },
  { 448, "sigma", "f32", 4, "ratio", "density ratio" },
  { 452, "speed_sound_ms", "f32", 4, "", "unused" },
  { 456, "ihg", "f32", 4, "inHg", "barometric pressure" },
}

-- Set words: { bit, field } in bit order.
local SET_WORD_BITS = {
  pos_set = {
    { 3, "theta" }, { 4, "phi" }, { 9, "beta" }, { 14, "alti" },
  },
  ap_set = {
    { 0, "altdial" }, { 3, "speeddial" }, { 4, "hdgdial" }, { 5, "vspeeddial" },
    { 6, "fdmode" }, { 7, "speedismach" }, { 8, "speedst" }, { 9, "lnavst" },
    { 11, "hdgst" }, { 12, "locst" }, { 13, "altst" }, { 15, "gsst" },
    { 16, "obs1p" }, { 18, "obs2p" }, { 20, "apsource" }, { 21, "mfdmode" },
    { 22, "mfdrange" }, { 23, "mfdshow" },
  },
  rad_set = {
    { 8, "nav1freq" }, { 9, "nav2freq" }, { 10, "com1freq" }, { 11, "com2freq" },
    { 12, "adf1freq" }, { 13, "adf2freq" }, { 15, "nav1sfreq" }, { 16, "nav2sfreq" },
    { 17, "com1sfreq" }, { 18, "com2sfreq" }, { 19, "adf1sfreq" }, { 20, "adf2sfreq" },
    { 22, "xpderc" }, { 23, "xpdermode" }, { 25, "radaux1" }, { 26, "radaux2" },
  },
}

local ROUTE_HEADER_FIELDS = {
  { 8, "nopoints", "waypoints in the whole plan" },
  { 12, "cleg", "index of the active waypoint in the whole plan" },
  { 16, "segment", "number of this message within the report" },
  { 20, "segpoints", "points carried by this message" },
}

local POINT_TYPES = {
  [0x1] = "airport (4-character identifier)",
  [0x4] = "VOR or NDB (2 or 3 characters)",
  [0x200] = "intersection (5 characters)",
  [0x800] = "coordinates",
}

-- Protocol fields ------------------------------------------------------------

local pf = {
  message_id = ProtoField.int32("orbitune.message_id", "message_id", base.DEC, MESSAGE_NAMES),
  version = ProtoField.uint32("orbitune.version", "version", base.HEX),
  point = ProtoField.none("orbitune.point", "RoutePoint"),
  point_TYPE = ProtoField.uint32("orbitune.point.TYPE", "TYPE", base.HEX, POINT_TYPES),
  point_NAME = ProtoField.string("orbitune.point.NAME", "NAME"),
  point_LAT = ProtoField.double("orbitune.point.LAT", "LAT", "latitude, degrees, north positive"),
  point_LON = ProtoField.double("orbitune.point.LON", "LON", "longitude, degrees, east positive"),
  point_ELEV = ProtoField.double("orbitune.point.ELEV", "ELEV", "altitude, feet"),
  point_reserved = ProtoField.int32("orbitune.point.reserved", "reserved"),
}

for _, f in ipairs(POSITION_FIELDS) do
  local offset, name, kind, _, _, meaning = table.unpack(f)
  local abbrev = "orbitune." .. name
  if kind == "i32" then
    pf[name] = ProtoField.int32(abbrev, name, base.DEC, nil, nil, meaning)
  elseif kind == "u32" then
    pf[name] = ProtoField.uint32(abbrev, name, base.HEX, nil, nil, meaning)
  elseif kind == "f64" or kind == "f32" then
    -- float32 fields too are shown as doubles, holding the float32's exact
    -- value: Wireshark prints a float field with 6 significant digits only,
    -- which would cut a longitude such as -122.309311 to -122.309.
    pf[name] = ProtoField.double(abbrev, name, meaning)
  else
    pf[name] = ProtoField.string(abbrev, name, base.ASCII, meaning)
  end
end

for word, bits in pairs(SET_WORD_BITS) do
  for _, b in ipairs(bits) do
    local bit, field = b[1], b[2]
    pf[word .. "." .. field] = ProtoField.bool("orbitune." .. word .. "." .. field, field, 32, nil,
      2 ^ bit, "bit " .. bit .. ": apply " .. field)
  end
end

for _, h in ipairs(ROUTE_HEADER_FIELDS) do
  pf[h[2]] = ProtoField.int32("orbitune." .. h[2], h[2], base.DEC, nil, nil, h[3])
end

local field_list = {}
for _, f in pairs(pf) do field_list[#field_list + 1] = f end
orbitune.fields = field_list

local ef = {
  bad_length = ProtoExpert.new("orbitune.bad_length", "Length does not fit the message ID",
    expert.group.MALFORMED, expert.severity.WARN),
  bad_version = ProtoExpert.new("orbitune.bad_version", "Version does not fit the message ID",
    expert.group.PROTOCOL, expert.severity.WARN),
  unknown_id = ProtoExpert.new("orbitune.unknown_id", "Unknown message ID; the module ignores it",
    expert.group.PROTOCOL, expert.severity.WARN),
}
orbitune.experts = { ef.bad_length, ef.bad_version, ef.unknown_id }

-- Helpers --------------------------------------------------------------------

-- Text up to the first zero byte; a full field has no terminator.
local function text_of(range)
  local raw = range:raw()
  local stop = raw:find("\0", 1, true)
  if stop then raw = raw:sub(1, stop - 1) end
  return raw
end

-- The message ID as the module reads it: missing bytes of a datagram shorter
-- than 4 bytes count as zeros.
-- Wireshark's Lua is 5.2: no integer operators, so the bytes are summed.
local function message_id_of(tvb)
  local value = 0
  for i = 0, math.min(tvb:len(), 4) - 1 do
    value = value + tvb(i, 1):uint() * 256 ^ i
  end
  if value >= 2 ^ 31 then value = value - 2 ^ 32 end
  return value
end

local function add_version(tree, tvb)
  if tvb:len() < 8 then return nil end
  local item = tree:add_le(pf.version, tvb(4, 4))
  local version = tvb(4, 4):le_uint()
  if version ~= VERSION then
    item:add_proto_expert_info(ef.bad_version,
      string.format("Version 0x%08X, expected 0x%08X", version, VERSION))
  end
  return version
end

local function add_set_word(tree, name, range)
  local item = tree:add_le(pf[name], range)
  for _, b in ipairs(SET_WORD_BITS[name] or {}) do
    item:add_le(pf[name .. "." .. b[2]], range)
  end
end

-- Dissectors per message -----------------------------------------------------

local function dissect_position(tvb, tree, id)
  local length = tvb:len()
  if length ~= POSITION_BYTES then
    tree:add_proto_expert_info(ef.bad_length, string.format(
      "%d bytes; a %s is %d bytes (missing fields read as 0)", length,
      MESSAGE_NAMES[id]:lower(), POSITION_BYTES))
  end
  for _, f in ipairs(POSITION_FIELDS) do
    local offset, name, kind, size, unit = table.unpack(f)
    if offset + size > length then break end
    local range = tvb(offset, size)
    if kind == "text" then
      tree:add(pf[name], range, text_of(range))
    elseif kind == "f32" then
      local item = tree:add(pf[name], range, range:le_float())
      if unit ~= "" then item:append_text(" " .. unit) end
    elseif name:sub(-4) == "_set" then
      add_set_word(tree, name, range)
    else
      local item = tree:add_le(pf[name], range)
      if unit ~= "" then item:append_text(" " .. unit) end
    end
  end
  if length >= 72 then
    local tail = text_of(tvb(8, 8))
    return string.format("%s, lat %.5f, lon %.5f", tail, tvb(64, 8):le_float(),
      length >= 80 and tvb(72, 8):le_float() or 0)
  end
  return ""
end

local function dissect_route(tvb, tree)
  local length = tvb:len()
  for _, h in ipairs(ROUTE_HEADER_FIELDS) do
    if h[1] + 4 <= length then tree:add_le(pf[h[2]], tvb(h[1], 4)) end
  end
  if length < ROUTE_HEADER_BYTES then
    tree:add_proto_expert_info(ef.bad_length, string.format(
      "%d bytes; a route message has a %d-byte header", length, ROUTE_HEADER_BYTES))
    return ""
  end
  local segpoints = tvb(20, 4):le_int()
  local expected = ROUTE_HEADER_BYTES + segpoints * ROUTE_POINT_BYTES
  if segpoints < 0 or segpoints > POINTS_PER_ROUTE then
    tree:add_proto_expert_info(ef.bad_length, string.format(
      "segpoints %d is outside 0 to %d", segpoints, POINTS_PER_ROUTE))
  elseif length ~= expected then
    tree:add_proto_expert_info(ef.bad_length, string.format(
      "%d bytes; segpoints %d makes %d", length, segpoints, expected))
  end
  local carried = math.max(0, math.min(segpoints, POINTS_PER_ROUTE,
    math.floor((length - ROUTE_HEADER_BYTES) / ROUTE_POINT_BYTES)))
  local names = {}
  for k = 0, carried - 1 do
    local at = ROUTE_HEADER_BYTES + k * ROUTE_POINT_BYTES
    local name = text_of(tvb(at + 4, 8))
    names[#names + 1] = name
    local point = tree:add(pf.point, tvb(at, ROUTE_POINT_BYTES))
    point:set_text(string.format("RoutePoint %d: %s", k, name))
    point:add_le(pf.point_TYPE, tvb(at, 4))
    point:add(pf.point_NAME, tvb(at + 4, 8), name)
    point:add(pf.point_LAT, tvb(at + 12, 4), tvb(at + 12, 4):le_float()):append_text(" degrees")
    point:add(pf.point_LON, tvb(at + 16, 4), tvb(at + 16, 4):le_float()):append_text(" degrees")
    point:add(pf.point_ELEV, tvb(at + 20, 4), tvb(at + 20, 4):le_float()):append_text(" feet")
    point:add_le(pf.point_reserved, tvb(at + 24, 4))
  end
  return string.format("segment %d, %d of %d points %s", tvb(16, 4):le_int(), carried,
    tvb(8, 4):le_int(), table.concat(names, " "))
end

function orbitune.dissector(tvb, pinfo, tree)
  local length = tvb:len()
  if length == 0 then return 0 end
  pinfo.cols.protocol = "OrbiTune"
  local subtree = tree:add(orbitune, tvb(), "OrbiTune link")
  local id = message_id_of(tvb)
  subtree:add_le(pf.message_id, tvb(0, math.min(length, 4)), id)
  local name = MESSAGE_NAMES[id]
  local info = ""
  if id == 1 or id == 4 then
    add_version(subtree, tvb)
    info = dissect_position(tvb, subtree, id)
  elseif id == 2 or id == 8 then
    add_version(subtree, tvb)
    info = dissect_route(tvb, subtree)
  elseif id == 16 then
    if length > MAX_REQUEST_BYTES then
      subtree:add_proto_expert_info(ef.bad_length, string.format(
        "%d bytes; a request is 1 to %d bytes (the rest is ignored)", length, MAX_REQUEST_BYTES))
    end
  else
    subtree:add_proto_expert_info(ef.unknown_id, string.format("Message ID %d", id))
  end
  subtree:append_text(string.format(", %s (ID %d)", name or "Unknown", id))
  pinfo.cols.info = string.format("%s (ID %d, %d bytes) %s", name or "Unknown", id, length, info)
  return length
end

DissectorTable.get("udp.port"):add(PORT, orbitune)
