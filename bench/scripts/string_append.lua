local s = ""
for i = 0, 999999 do s = s .. tostring(i % 10) end
print(#s, s:sub(999991))
os.exit((#s == 1000000 and s:sub(999991) == "0123456789") and 0 or 1)
