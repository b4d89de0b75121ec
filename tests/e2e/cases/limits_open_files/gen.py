# 800,000 rows k,id (k eight random letters): with a sort buffer of 1 MiB about 60 tapes.
import random

rnd = random.Random(32)
with open("in.csv", "w", newline="\n") as f:
    f.write("k,id\n")
    for i in range(800000):
        f.write("%s,%d\n" % ("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(8)), i))
