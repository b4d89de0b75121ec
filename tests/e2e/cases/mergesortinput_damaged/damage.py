# damage.py <tub file>: flipped.tub_tarvelin is the file with the byte at 70% of its length
# flipped, cut.tub_tarvelin its first 60%.
import sys

data = bytearray(open(sys.argv[1], "rb").read())
cut = bytes(data[: len(data) * 6 // 10])
data[len(data) * 7 // 10] ^= 0x5A
open("flipped.tub_tarvelin", "wb").write(bytes(data))
open("cut.tub_tarvelin", "wb").write(cut)
