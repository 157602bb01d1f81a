import sys
keys = ["key" + str(i) for i in range(200000)]
m = {}
for i in range(200000):
    m[keys[i]] = i
total = 0
for k in keys:
    total += m[k]
print(len(m), total)
sys.exit(0 if len(m) == 200000 and total == 19999900000 else 1)
