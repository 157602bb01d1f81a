local function a(i, j) return 1.0 / ((i + j) * (i + j + 1) // 2 + i + 1) end
local function times(u, transposed)
  local n, v = #u, {}
  for i = 1, n do
    local sum = 0.0
    for j = 1, n do
      if transposed then sum = sum + a(j - 1, i - 1) * u[j] else sum = sum + a(i - 1, j - 1) * u[j] end
    end
    v[i] = sum
  end
  return v
end
local n, u, v = 200, {}, nil
for i = 1, n do u[i] = 1.0 end
for k = 1, 10 do v = times(times(u, false), true); u = times(times(v, false), true) end
local vbv, vv = 0.0, 0.0
for i = 1, n do vbv = vbv + u[i] * v[i]; vv = vv + v[i] * v[i] end
local r = math.sqrt(vbv / vv)
print(string.format("%.3f", r))
os.exit((r > 1.273 and r < 1.275) and 0 or 1)
