# check_skipped.py <output> <expected>: the output is the expected file without one run of
# consecutive rows (the skipped block), which is neither empty nor most of the file.
import sys

out = open(sys.argv[1]).read().split("\n")
expected = open(sys.argv[2]).read().split("\n")
missing = len(expected) - len(out)
first = 0
while first < len(out) and out[first] == expected[first]:
    first += 1
if not (0 < missing < len(expected) // 4) or out[first:] != expected[first + missing:]:
    sys.exit("the output is not the input without one block (%d rows missing from row %d)" % (missing, first))
