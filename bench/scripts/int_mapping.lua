local m, n = {}, 0
for i = 0, 999999 do m[i * 7] = i; n = n + 1 end
local sum = 0
for i = 0, 999999 do sum = sum + m[i * 7] end
print(n, sum)
os.exit(sum == 499999500000 and 0 or 1)
