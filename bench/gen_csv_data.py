#!/usr/bin/env python3
"""Seeded CSV data for the console benchmarks: id,name,amount,cat.

id is unique and shuffled (an affine bijection of 0..n-1), name a 12-character text drawn from
a pool so that values repeat, amount a decimal with two places, cat one of a few words. The
same seed and row count always give the same bytes.

    gen_csv_data.py ROWS OUTPUT [--seed N]
"""
import argparse
import math
import random


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("rows", type=int)
    parser.add_argument("output")
    parser.add_argument("--seed", type=int, default=20261227)
    args = parser.parse_args()
    n = args.rows
    rnd = random.Random(args.seed)
    letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    pool = ["".join(rnd.choice(letters) for _ in range(12)) for _ in range(max(1, n // 20))]
    cats = ["north", "south", "east", "west", "central"]
    # A multiplier coprime with n shuffles the ids without a table.
    a = rnd.randrange(n // 3 + 1, n) if n > 2 else 1
    while math.gcd(a, n) != 1:
        a += 1
    b = rnd.randrange(n)
    with open(args.output, "w", encoding="ascii", newline="\n") as out:
        out.write("id,name,amount,cat\n")
        chunk = []
        for i in range(n):
            chunk.append("%d,%s,%d.%02d,%s\n" % ((a * i + b) % n, pool[rnd.randrange(len(pool))],
                                                   rnd.randrange(100000), rnd.randrange(100),
                                                   cats[rnd.randrange(len(cats))]))
            if len(chunk) == 100000:
                out.write("".join(chunk))
                chunk.clear()
        out.write("".join(chunk))


if __name__ == "__main__":
    main()
