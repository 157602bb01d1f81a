import sys
a, b, s = 1, 0, 0
for i in range(10000000):
    a = (a * 3 + i) % 1000003
    b = (b + (a & 15)) % 65536
    s = s + b % 11
print(a, b, s)
sys.exit(0 if (a, b, s) == (755917, 27860, 50000952) else 1)
