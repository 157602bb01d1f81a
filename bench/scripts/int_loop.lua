local a, b, s = 1, 0, 0
for i = 0, 9999999 do
  a = (a * 3 + i) % 1000003
  b = (b + (a & 15)) % 65536
  s = s + b % 11
end
print(a, b, s)
os.exit((a == 755917 and b == 27860 and s == 50000952) and 0 or 1)
