# The whole output of whole.tarvelin, a gzip file cut short (its reading fails after rows have
# been written), and an old output that the failing run must not leave behind.
import gzip
import random

with open("whole.expected", "wb") as f:
    f.write("\n".join(["n"] + [str(i) for i in range(2000)]).encode())

random.seed(7)
rows = ["a,b"] + ["%d,%08x" % (i, random.getrandbits(32)) for i in range(300000)]
packed = gzip.compress(("\n".join(rows) + "\n").encode())
with open("big.csv.gz", "wb") as f:
    f.write(packed[: len(packed) * 2 // 3])

with open("damaged_out.csv", "wb") as f:
    f.write(b"an old output\n")
