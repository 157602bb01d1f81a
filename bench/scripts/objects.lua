local Account = {}
Account.__index = Account
function Account.new(b) return setmetatable({balance = b}, Account) end
function Account:take(amount)
  if amount > self.balance then amount = self.balance end
  self.balance = self.balance - amount
  return amount
end
function Account:give(amount) self.balance = self.balance + amount end
function Account:worth() return self.balance end
local accounts = {}
for i = 1, 100 do accounts[i] = Account.new(1000) end
local seed = 7
for round = 1, 300000 do
  seed = (seed * 75 + 74) % 65537
  local from, to = accounts[seed % 100 + 1], accounts[(seed // 100) % 100 + 1]
  to:give(from:take(seed % 50))
end
local total = 0
for _, a in ipairs(accounts) do total = total + a:worth() end
print(total)
os.exit(total == 100000 and 0 or 1)
