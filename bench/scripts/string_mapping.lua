local keys = {}
for i = 0, 199999 do keys[i + 1] = "key" .. i end
local m, n = {}, 0
for i = 0, 199999 do m[keys[i + 1]] = i; n = n + 1 end
local sum = 0
for _, k in ipairs(keys) do sum = sum + m[k] end
print(n, sum)
os.exit(sum == 19999900000 and 0 or 1)
