import sys
def fib(n): return n if n < 2 else fib(n - 1) + fib(n - 2)
r = fib(30)
print(r)
sys.exit(0 if r == 832040 else 1)
