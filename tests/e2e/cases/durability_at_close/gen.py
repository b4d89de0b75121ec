# 300,000 rows "id,name,amount,cat" (about 10 MB): a name pool so that names repeat, ids
# shuffled, as the benchmark data.
import random

rnd = random.Random(39)
letters = "abcdefghijklmnopqrstuvwxyz"
pool = ["".join(rnd.choice(letters) for _ in range(12)) for _ in range(15000)]
cats = ["north", "south", "east", "west", "central"]
n = 300000
with open("big.csv", "w", newline="\n") as f:
    f.write("id,name,amount,cat\n")
    for i in range(n):
        f.write("%d,%s,%d.%02d,%s\n" % ((7919 * i + 13) % n, rnd.choice(pool), rnd.randrange(100000),
                                         rnd.randrange(100), rnd.choice(cats)))
