import sys
def a(i, j): return 1.0 / ((i + j) * (i + j + 1) // 2 + i + 1)
def times(u, transposed):
    n = len(u)
    return [sum((a(j, i) if transposed else a(i, j)) * u[j] for j in range(n)) for i in range(n)]
n = 200
u = [1.0] * n
for k in range(10):
    v = times(times(u, False), True)
    u = times(times(v, False), True)
vbv = sum(x * y for x, y in zip(u, v)); vv = sum(y * y for y in v)
r = (vbv / vv) ** 0.5
print("%.3f" % r)
sys.exit(0 if 1.273 < r < 1.275 else 1)
