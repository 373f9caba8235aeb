-- wrk script of the load scenario: GET /ping and GET /logs in turn on every
-- connection, and every response checked.
--   ping: 200, "text/plain; charset=utf-8", the 64-character digest
--   logs: 200, "text/plain", entries "<prefix><number>\n" joined by "\n"
-- done() prints one line: "checked <pings> <logs> <wrong>", then the first
-- wrong response, if any.
local digest = os.getenv("HELPER_LOAD_DIGEST")
local prefix = os.getenv("HELPER_LOAD_PREFIX")
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  pings, logs, wrong, first_wrong, sent = 0, 0, 0, "", 0
end

function request()
  sent = sent + 1
  if sent % 2 == 0 then
    return wrk.format("GET", "/logs")
  end
  return wrk.format("GET", "/ping")
end

local function plain_prefix(text)
  return (text:gsub("%p", "%%%0"))
end

local entry = "^" .. plain_prefix(prefix or "") .. "%d+\n"

local function valid_logs(body)
  local rest = body
  local count = 0
  while rest ~= "" do
    local _, last = rest:find(entry)
    if not last then return false end
    count = count + 1
    rest = rest:sub(last + 1)
    if rest ~= "" then
      if rest:sub(1, 1) ~= "\n" then return false end
      rest = rest:sub(2)
    end
  end
  return count <= 100
end

function response(status, headers, body)
  local kind = headers["content-type"]
  if status == 200 and kind == "text/plain; charset=utf-8" and body == digest then
    pings = pings + 1
  elseif status == 200 and kind == "text/plain" and valid_logs(body) then
    logs = logs + 1
  else
    wrong = wrong + 1
    if first_wrong == "" then
      first_wrong = string.format("%d %s %q", status, tostring(kind), body:sub(1, 200))
    end
  end
end

function done(summary, latency, requests)
  local p, l, w, first = 0, 0, 0, ""
  for _, thread in ipairs(threads) do
    p = p + thread:get("pings")
    l = l + thread:get("logs")
    w = w + thread:get("wrong")
    if first == "" then first = thread:get("first_wrong") end
  end
  io.write(string.format("checked %d %d %d\n", p, l, w))
  if first ~= "" then io.write("first wrong: " .. first .. "\n") end
end
