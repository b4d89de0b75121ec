# A gzip file cut short: reading it fails after many rows have been passed on.
import gzip
import random

random.seed(7)
rows = ["a,b"] + ["%d,%08x" % (i, random.getrandbits(32)) for i in range(300000)]
packed = gzip.compress(("\n".join(rows) + "\n").encode())
with open("big.csv.gz", "wb") as f:
    f.write(packed[: len(packed) * 2 // 3])
