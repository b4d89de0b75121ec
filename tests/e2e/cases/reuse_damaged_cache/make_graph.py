# Writes g.tarvelin: a forced cache of 40,000 rows (several blocks) read by RowDigest.
pad = "x" * 40
rows = "".join("<r><c>%d</c><c>%s%d</c><c>%d.5</c></r>" % (i, pad, i * 7, i % 977) for i in range(40000))
with open("g.tarvelin", "w", encoding="utf-8") as f:
    f.write("""<?xml version="1.0" encoding="utf-8"?>
<TARVELIN version='4.2'>
<GlobalParameters/>
<ACTIONS>
<inlineTable idx='1' keyHD='1234' forceHDBuffering='1'><ColumnNames><c>id</c><c>name</c><c>v</c></ColumnNames><Rows>%s</Rows></inlineTable>
<RowDigest module='RowDigest' idx='2' v='4.2'/>
<RunToFinishLine idx='3'/>
</ACTIONS>
<CONNECTORS>
<c idxSrc='1' idxDest='2' idxPinOut='0' idxPinIn='0'/>
<c idxSrc='2' idxDest='3' idxPinOut='0' idxPinIn='0'/>
</CONNECTORS>
</TARVELIN>
""" % rows)
