local vocabulary = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta",
                    "iota", "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi"}
local words, seed = {}, 42
for i = 1, 200000 do
  seed = (seed * 1103515245 + 12345) & 0x7fffffff
  words[i] = vocabulary[((seed >> 16) % 16) + 1]
end
local text = table.concat(words, " ")
local count = {}
for w in string.gmatch(text, "[^ ]+") do count[w] = (count[w] or 0) + 1 end
local total = 0
for _, w in ipairs(vocabulary) do total = total + (count[w] or 0) end
print(total, count["alpha"])
os.exit(total == 200000 and 0 or 1)
