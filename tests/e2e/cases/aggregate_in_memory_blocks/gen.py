# 60,000 rows "id,name,amount,cat": names from a pool of 30,000 so that about 26,000 groups form
# (more than the aggregate looks ahead from) and repeat; ids shuffled, so that the sort on id
# hands the names over in no order; a few names empty.
import random

rnd = random.Random(70)
letters = "abcdefghijklmnopqrstuvwxyz"
pool = ["".join(rnd.choice(letters) for _ in range(rnd.randrange(1, 20))) for _ in range(30000)]
pool[7] = ""
cats = ["north", "south", "east", "west", "central"]
n = 60000
with open("in.csv", "w", newline="\n") as f:
    f.write("id,name,amount,cat\n")
    for i in range(n):
        f.write("%d,%s,%d.%02d,%s\n" % ((7919 * i + 13) % n, rnd.choice(pool), rnd.randrange(100000),
                                         rnd.randrange(100), rnd.choice(cats)))
