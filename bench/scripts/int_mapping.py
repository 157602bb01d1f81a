import sys
m = {}
for i in range(1000000):
    m[i * 7] = i
total = 0
for i in range(1000000):
    total += m[i * 7]
print(len(m), total)
sys.exit(0 if len(m) == 1000000 and total == 499999500000 else 1)
