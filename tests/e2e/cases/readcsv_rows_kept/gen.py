# Writes the inputs of the case and the writeCSV output each must give. With bufferSize 0 the
# first chunk of a file is 25,000 bytes: the characters at offsets 24,999 and 25,000 lie on
# either side of the first boundary between the halves.
CHUNK = 25000


def write(name, data):
    with open(name, "wb") as f:
        f.write(data)


def expected(name, header, rows):
    write(name, "\n".join([header] + rows).encode())


# A space separator as the last byte of the first chunk: every row keeps both cells.
head = b"a b\n"
rows = []
# The first row's first cell is sized so that the separator of row 1785 falls on 24,999.
first = 24986 - 14 * 1784
data = bytearray(head + b"p" * first + b" q\n")
rows.append(("p" * first, "q"))
k = 1
while len(data) < 2 * CHUNK:
    a, b = "r%05d" % k, "v%05d" % k
    data += ("%s %s\n" % (a, b)).encode()
    rows.append((a, b))
    k += 1
assert data[CHUNK - 1:CHUNK] == b" " and data[CHUNK - 8:CHUNK - 7] == b"\n"
write("space.csv", bytes(data))
expected("space.expected", "a,b", ["%s,%s" % r for r in rows])

# One column, LF LF as the last bytes of the first chunk and LF as the first of the second:
# LF LF is one line end, the LF after it an empty row.
def one_column(tail_before, tail_after, name, cells_before, cells_after):
    data = bytearray(b"h\n")
    cells = []
    k = 0
    while len(data) + 7 + len(tail_before) <= CHUNK:
        data += b"w%05d\n" % k
        cells.append("w%05d" % k)
        k += 1
    pad = CHUNK - len(tail_before) - len(data) - 1
    data += b"x" * pad + b"\n"
    cells.append("x" * pad)
    data += tail_before
    assert len(data) == CHUNK
    data += tail_after
    cells += cells_before + cells_after
    for j in range(50):
        data += b"z%03d\n" % j
        cells.append("z%03d" % j)
    write(name + ".csv", bytes(data))
    expected(name + ".expected", "h", cells)


one_column(b'"cZ"\n\n', b'\n""\n', "empty", ["cZ"], ["", ""])
# A single LF as the last byte of the first chunk and one more LF after it: one line end.
one_column(b"y\n", b"\nq\n", "pair", ["y"], ["q"])

# A NUL after a closing qualifier, damagedFile 0.
write("nul.csv", b"a,b\n'h28' \0 ,h29\n1,2\n")
# A header line that ends with the separator.
write("header.csv", b"a;b;\n1;2\n3;4\n")
expected("header.expected", "a,b", ["1,2", "3,4"])
# A file of one header line without a line end.
write("oneline.csv", b"a,b,")
