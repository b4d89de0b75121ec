# 200,000 rows of a number and 32 random hex digits: about 8 MiB as CSV, and little for
# compression to gain in a Tub file.
import random

rnd = random.Random(4096)
with open("big.csv", "w", newline="\n") as f:
    f.write("k,v\n")
    for i in range(200000):
        f.write("%d,%032x\n" % (i, rnd.getrandbits(128)))
