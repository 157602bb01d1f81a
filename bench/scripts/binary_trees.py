import sys
def make(depth):
    return [make(depth - 1), make(depth - 1)] if depth else [None, None]
def check(t):
    return 1 + check(t[0]) + check(t[1]) if t[0] else 1
max_depth, total = 14, 0
long_lived = make(max_depth)
for depth in range(4, max_depth + 1, 2):
    iterations = 1 << (max_depth - depth + 4)
    for i in range(iterations):
        total += check(make(depth))
total += check(long_lived)
print(total)
sys.exit(0 if total == 3156655 else 1)
