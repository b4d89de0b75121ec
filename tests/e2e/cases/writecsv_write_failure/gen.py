# 200,000 rows of a number, 32 random hex digits and a decimal: about 9 MiB as CSV, more than
# twice the file-size limit of the case.
import random

rnd = random.Random(4097)
with open("big.csv", "w", newline="\n") as f:
    f.write("k,v,x\n")
    for i in range(200000):
        f.write("%d,%032x,%d.%02d\n" % (i, rnd.getrandbits(128), rnd.randrange(10000), rnd.randrange(100)))
