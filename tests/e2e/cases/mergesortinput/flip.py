# Flips one byte of the last block's data: the block's checksum no longer matches.
import sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
data[len(data) - 30] ^= 0x5A
open(path, "wb").write(bytes(data))
