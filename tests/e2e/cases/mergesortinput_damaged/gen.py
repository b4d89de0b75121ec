# 300,000 rows k,id (k eight random letters, id 0..299999) in random order, and their order by
# k then id, as the writer ends its last line (without a line feed).
import random

rnd = random.Random(2718)
rows = [("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(8)), i) for i in range(300000)]
with open("in.csv", "w", newline="\n") as f:
    f.write("k,id\n" + "\n".join("%s,%d" % r for r in rows) + "\n")
rows.sort()
with open("expected.csv", "w", newline="\n") as f:
    f.write("k,id\n" + "\n".join("%s,%d" % r for r in rows))
