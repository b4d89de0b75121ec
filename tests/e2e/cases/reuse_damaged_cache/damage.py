# damage.py <tub file> flip <block>: flips one bit in the middle of the data of that data
# block (0 is the first), leaving every block header as it was.
# damage.py <tub file> zero <block>: sets the stored length of that data block to 0.
# damage.py <tub file> unmark: clears the header's complete byte, as a write torn by a kill
# leaves it.
import struct
import sys

path, how = sys.argv[1], sys.argv[2]
with open(path, "r+b") as f:
    data = bytearray(f.read())
    if how == "unmark":
        data[4] = 0
    else:
        wanted = int(sys.argv[3])
        at = struct.unpack_from("<I", data, 18)[0]
        for block in range(wanted + 1):
            length = struct.unpack_from("<I", data, at + 4)[0]
            if length == 0:
                sys.exit("the file has fewer blocks")
            if block == wanted and how == "flip":
                data[at + 12 + length // 2] ^= 0x20
            elif block == wanted:
                struct.pack_into("<I", data, at + 4, 0)
            at += 12 + length
    f.seek(0)
    f.write(data)
