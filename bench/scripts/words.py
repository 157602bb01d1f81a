import sys
vocabulary = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta",
              "iota", "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi"]
words, seed = [], 42
for i in range(200000):
    seed = (seed * 1103515245 + 12345) & 0x7fffffff
    words.append(vocabulary[(seed >> 16) % 16])
text = " ".join(words)
count = {}
for w in text.split(" "):
    count[w] = count.get(w, 0) + 1
total = sum(count.get(w, 0) for w in vocabulary)
print(total, count["alpha"])
sys.exit(0 if total == 200000 else 1)
