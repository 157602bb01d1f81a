import sys
class Account:
    def __init__(self, b): self.balance = b
    def take(self, amount):
        if amount > self.balance: amount = self.balance
        self.balance -= amount
        return amount
    def give(self, amount): self.balance += amount
    def worth(self): return self.balance
accounts = [Account(1000) for i in range(100)]
seed = 7
for round in range(300000):
    seed = (seed * 75 + 74) % 65537
    frm, to = accounts[seed % 100], accounts[(seed // 100) % 100]
    to.give(frm.take(seed % 50))
total = sum(a.worth() for a in accounts)
print(total)
sys.exit(0 if total == 100000 else 1)
