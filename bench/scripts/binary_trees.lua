local function make(depth)
  if depth == 0 then return {false, false} end
  return {make(depth - 1), make(depth - 1)}
end
local function check(t)
  if t[1] then return 1 + check(t[1]) + check(t[2]) end
  return 1
end
local max_depth, total = 14, 0
local long_lived = make(max_depth)
for depth = 4, max_depth, 2 do
  local iterations = 1 << (max_depth - depth + 4)
  for i = 1, iterations do total = total + check(make(depth)) end
end
total = total + check(long_lived)
print(total)
os.exit(total == 3156655 and 0 or 1)
