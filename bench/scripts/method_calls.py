import sys
class Counter:
    def __init__(self): self.value = 0
    def add(self, n): self.value += n
    def get(self): return self.value
    def reset(self): self.value = 0
c = Counter()
total = 0
for i in range(1000000):
    c.add(i & 7)
    if c.get() > 1000:
        total += c.get()
        c.reset()
total += c.get()
print(total)
sys.exit(0 if total == 3500000 else 1)
