-- Wireshark dissector for the rectifier power-module protocol on CAN
-- (29-bit identifiers, 125 kbit/s): requests of the monitor (address 0xF0)
-- and the modules' answers. The Source and Destination columns name the
-- nodes ("monitor", "module 5"); Info has the values, and a status answer's
-- alarms in words.
--
-- Load it for one run:   tshark -X lua_script:zqn.lua -r capture.log
-- or install it among Wireshark's Lua plug-ins (the tools package does).
-- tshark and Wireshark read candump -L logs directly.
--
-- It sits on the CAN heuristic list: every frame's payload is offered, and
-- the identifier comes from the CAN dissector's fields. Frames it does not
-- claim (standard identifiers, identifier bits 28-26 set, device numbers
-- other than 10 and 11, remote and error frames) are left to others.
--
-- Identifier, bit 0 least significant:
--   28-26 zero, 25-22 device number (10 one module, 11 a group),
--   21-16 command, 15-8 destination, 7-0 source.
-- Values of several bytes are big-endian.
--
-- Filter examples:
--   zqn                                   every frame of the protocol
--   zqn.cmd == 9 && zqn.src == 5          module 5's voltage/current answers
--   zqn.dir == "answer" && zqn.fault == 1  answers reporting a fault
--   zqn.voltage_mv > 400000               above 400 V
--   zqn.mark                              frames with something wrong

local zqn = Proto("zqn", "Rectifier power-module protocol")

local MONITOR = 0xF0
local BROADCAST = 0x3F

local commands = {
    [0x01] = "read total voltage/current",
    [0x02] = "read module count",
    [0x03] = "read voltage/current (float)",
    [0x04] = "read status",
    [0x09] = "read voltage/current (mV/mA)",
    [0x1A] = "power on/off",
    [0x1B] = "set total voltage/current",
    [0x1C] = "set voltage/current",
}
local devices = { [10] = "single module", [11] = "group" }

local f = {
    dev = ProtoField.uint8("zqn.dev", "Device number", base.DEC, devices),
    cmd = ProtoField.uint8("zqn.cmd", "Command", base.HEX, commands),
    dst = ProtoField.uint8("zqn.dst", "Destination", base.HEX),
    src = ProtoField.uint8("zqn.src", "Source", base.HEX),
    dir = ProtoField.string("zqn.dir", "Direction"),
    voltage_mv = ProtoField.uint32("zqn.voltage_mv", "Voltage (mV)", base.DEC),
    current_ma = ProtoField.uint32("zqn.current_ma", "Current (mA)", base.DEC),
    voltage_v = ProtoField.float("zqn.voltage_v", "Voltage (V)"),
    current_a = ProtoField.float("zqn.current_a", "Current (A)"),
    count = ProtoField.uint8("zqn.count", "Module count", base.DEC),
    group = ProtoField.uint8("zqn.group", "Group", base.DEC),
    temp = ProtoField.int8("zqn.temp", "Temperature (degrees C)", base.DEC),
    walkin = ProtoField.bool("zqn.walkin", "Walk-in enabled", 8, nil, 0x40),
    comm_error = ProtoField.bool("zqn.comm_error", "Communication error", 8, nil, 0x80),
    over_temp = ProtoField.bool("zqn.over_temp", "Over-temperature", 8, nil, 0x10),
    fault = ProtoField.bool("zqn.fault", "Fault", 8, nil, 0x02),
    power = ProtoField.string("zqn.power", "Power state"),
    setpoint_mv = ProtoField.uint32("zqn.setpoint_mv", "Setpoint voltage (mV)", base.DEC),
    setpoint_ma = ProtoField.uint32("zqn.setpoint_ma", "Setpoint current (mA)", base.DEC),
    mark = ProtoField.string("zqn.mark", "Mark"),
}
zqn.fields = f

local can_id = Field.new("can.id")
local can_xtd = Field.new("can.flags.xtd")
local can_rtr = Field.new("can.flags.rtr")
local can_err = Field.new("can.flags.err")

local function addr_name(dev, a)
    if a == MONITOR then return "monitor" end
    if a == BROADCAST then return "broadcast" end
    if a <= 59 then
        return (dev == 11 and "group " or "module ") .. a
    end
    return string.format("address 0x%02X", a)
end

-- The payload as values; adds the fields to `t`, returns a short text.
local function values(tvb, t, dev, cmd, dir)
    local len = tvb:len()
    local function need(n)
        if len < n then
            t:add(f.mark, "short"):append_text(string.format(" (%d of %d bytes)", len, n))
            return false
        end
        return true
    end
    if dir == "request" then
        if cmd == 0x1A then
            if not need(1) then return "SHORT" end
            local on = tvb(0, 1):uint() == 0
            t:add(f.power, tvb(0, 1), on and "on" or "off")
            return "switch " .. (on and "on" or "off")
        elseif cmd == 0x1B or cmd == 0x1C then
            if not need(8) then return "SHORT" end
            local mv, ma = tvb(0, 4):uint(), tvb(4, 4):uint()
            t:add(f.setpoint_mv, tvb(0, 4))
            t:add(f.setpoint_ma, tvb(4, 4))
            return string.format("setpoint %.3f V %.3f A", mv / 1000, ma / 1000)
        end
        return ""
    end
    if dir ~= "answer" then return "" end
    if cmd == 0x01 or cmd == 0x03 then
        if not need(8) then return "SHORT" end
        t:add(f.voltage_v, tvb(0, 4))
        t:add(f.current_a, tvb(4, 4))
        return string.format("%g V %g A", tvb(0, 4):float(), tvb(4, 4):float())
    elseif cmd == 0x09 then
        if not need(8) then return "SHORT" end
        t:add(f.voltage_mv, tvb(0, 4))
        t:add(f.current_ma, tvb(4, 4))
        return string.format("%.3f V %.3f A", tvb(0, 4):uint() / 1000, tvb(4, 4):uint() / 1000)
    elseif cmd == 0x02 then
        if not need(3) then return "SHORT" end
        t:add(f.count, tvb(2, 1))
        if tvb(0, 1):uint() ~= 0 or tvb(1, 1):uint() ~= 0 then
            t:add(f.mark, tvb(0, 2), "bad_format")
        end
        return tvb(2, 1):uint() .. " modules"
    elseif cmd == 0x04 then
        if not need(8) then return "SHORT" end
        t:add(f.group, tvb(2, 1))
        t:add(f.temp, tvb(4, 1))
        t:add(f.walkin, tvb(5, 1))
        t:add(f.comm_error, tvb(6, 1))
        t:add(f.over_temp, tvb(6, 1))
        t:add(f.fault, tvb(6, 1))
        -- The alarms in words, as zqn-decode names them.
        local b5, b6 = tvb(5, 1):uint(), tvb(6, 1):uint()
        local function bit(v, mask) return math.floor(v / mask) % 2 == 1 end
        local alarms = {}
        if bit(b5, 0x40) then alarms[#alarms + 1] = "walk-in" end
        if bit(b6, 0x80) then alarms[#alarms + 1] = "comm error" end
        if bit(b6, 0x10) then alarms[#alarms + 1] = "over-temperature" end
        if bit(b6, 0x02) then alarms[#alarms + 1] = "fault" end
        return string.format("group %d, %d C, %s", tvb(2, 1):uint(), tvb(4, 1):int(),
            #alarms > 0 and table.concat(alarms, ", ") or "no alarms")
    elseif cmd == 0x1A then
        -- A group's answer carries its state; one module's may be empty.
        if dev == 11 and not need(1) then return "SHORT" end
        if len >= 1 then
            local on = tvb(0, 1):uint() == 0
            t:add(f.power, tvb(0, 1), on and "on" or "off")
            return "state " .. (on and "on" or "off")
        end
        return ""
    elseif cmd == 0x1B or cmd == 0x1C then
        if len >= 8 then
            t:add(f.setpoint_mv, tvb(0, 4))
            t:add(f.setpoint_ma, tvb(4, 4))
            return string.format("echo %.3f V %.3f A", tvb(0, 4):uint() / 1000,
                tvb(4, 4):uint() / 1000)
        end
        return ""
    end
    return ""
end

local function heuristic(tvb, pinfo, tree)
    local xtd = can_xtd()
    local idf = can_id()
    if xtd == nil or idf == nil or not xtd.value then return false end
    local rtr, err = can_rtr(), can_err()
    if (rtr ~= nil and rtr.value) or (err ~= nil and err.value) then return false end
    local id = idf.value
    if id >= 0x04000000 then return false end  -- bits 28-26 set
    local dev = math.floor(id / 0x400000) % 16
    if dev ~= 10 and dev ~= 11 then return false end
    local cmd = math.floor(id / 0x10000) % 64
    local dst = math.floor(id / 0x100) % 256
    local src = id % 256
    local dir
    if src == MONITOR then
        dir = "request"
    elseif dst == MONITOR then
        dir = "answer"
    else
        dir = "foreign"
    end

    pinfo.cols.protocol = "ZQN"
    -- Who speaks to whom, in the Source and Destination columns.
    pinfo.cols.src = addr_name(dev, src)
    pinfo.cols.dst = addr_name(dev, dst)
    local t = tree:add(zqn, tvb(), "Power-module protocol")
    t:add(f.dev, dev)
    t:add(f.cmd, cmd)
    t:add(f.dst, dst):append_text(" (" .. addr_name(dev, dst) .. ")")
    t:add(f.src, src):append_text(" (" .. addr_name(dev, src) .. ")")
    t:add(f.dir, dir)
    if dir == "foreign" then
        t:add(f.mark, "foreign_source")
    end
    if commands[cmd] == nil then
        t:add(f.mark, "unknown_command")
    end
    local text = values(tvb, t, dev, cmd, dir)
    local info = string.format("%s -> %s  %s", addr_name(dev, src), addr_name(dev, dst),
        commands[cmd] or string.format("command 0x%02X", cmd))
    if text ~= "" then info = info .. "  " .. text end
    if dir == "foreign" then info = info .. "  [foreign source]" end
    pinfo.cols.info = info
    return true
end

zqn:register_heuristic("can", heuristic)
