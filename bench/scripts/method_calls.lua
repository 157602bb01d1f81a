local Counter = {}
Counter.__index = Counter
function Counter.new() return setmetatable({value = 0}, Counter) end
function Counter:add(n) self.value = self.value + n end
function Counter:get() return self.value end
function Counter:reset() self.value = 0 end
local c = Counter.new()
local total = 0
for i = 0, 999999 do
  c:add(i & 7)
  if c:get() > 1000 then total = total + c:get(); c:reset() end
end
total = total + c:get()
print(total)
os.exit(total == 3500000 and 0 or 1)
