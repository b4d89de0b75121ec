# 200,000 rows k,id (k eight random letters, id 0..199999) and their order by LC_ALL=C sort.
import os
import random
import subprocess

rnd = random.Random(31415)
rows = ["%s,%d" % ("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(8)), i) for i in range(200000)]
with open("in.csv", "w", newline="\n") as f:
    f.write("k,id\n" + "\n".join(rows) + "\n")
env = dict(os.environ, LC_ALL="C")
data = "\n".join(rows) + "\n"
out = subprocess.run(["sort", "-t,", "-k1,1", "-k2,2n"], input=data, capture_output=True, text=True, env=env,
                     check=True).stdout
# The writer ends its last line without a line feed.
with open("expected.csv", "w", newline="\n") as f:
    f.write("k,id\n" + out.rstrip("\n"))
