-- wrk script for bench/stress.sh: counts answers that are not 200, per
-- thread, and prints the total once wrk is done (wrk's own count skips 3xx).
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  non200 = 0
end

function response(status, headers, body)
  if status ~= 200 then non200 = non200 + 1 end
end

function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("non200") end
  io.write(string.format("non200 %d\n", n))
end
