# Writes g.tarvelin: a forced cache of 40,000 rows (several blocks) read by RowDigest, and
# shared.tarvelin: the same pin read twice by one RowDigest action: two consumers that
# share the pin's cache file.
pad = "x" * 40
rows = "".join("<r><c>%d</c><c>%s%d</c><c>%d.5</c></r>" % (i, pad, i * 7, i % 977) for i in range(40000))
graph = """<?xml version="1.0" encoding="utf-8"?>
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
""" % rows
with open("g.tarvelin", "w", encoding="utf-8") as f:
    f.write(graph)
shared = graph.replace("<RowDigest module='RowDigest' idx='2' v='4.2'/>",
                       "<RowDigest module='RowDigest' idx='2' v='4.2' nPinIn='2'/>")
shared = shared.replace("</CONNECTORS>", "<c idxSrc='1' idxDest='2' idxPinOut='0' idxPinIn='1'/>\n</CONNECTORS>")
with open("shared.tarvelin", "w", encoding="utf-8") as f:
    f.write(shared)
