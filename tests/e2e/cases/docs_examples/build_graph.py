# Builds graph.tarvelin from the example elements of docs/actions.md (argument 1): an inline
# table of regions and amounts, then the examples of ChangeDataType, sort, aggregate and
# Generic, as the page writes them, then a writeCSV of the result. Fails when an example is
# missing from the page.
import re
import sys

page = open(sys.argv[1], encoding="utf-8").read()


def example(type_name):
    section = re.search(r"^### " + re.escape(type_name) + r"\n(.*?)(?=^### |\Z)", page, re.S | re.M)
    if not section:
        sys.exit("no section for " + type_name)
    block = re.search(r"^Example:\n\n```xml\n(.*?)\n```", section.group(1), re.S | re.M)
    if not block:
        sys.exit("no example for " + type_name)
    return block.group(1)


chain = ["ChangeDataType", "sort", "aggregate", "Generic"]
elements = [example(t) for t in chain]
ids = [int(re.search(r"idx='(\d+)'", e).group(1)) for e in elements]
table = ("<inlineTable idx='1'><ColumnNames><c>region</c><c>amount</c></ColumnNames><Rows>"
         "<r><c>south</c><c>3</c></r><r><c>north</c><c>12.5</c></r><r><c>south</c><c>4.25</c></r>"
         "<r><c>east</c><c>1</c></r><r><c>north</c><c>0.5</c></r></Rows></inlineTable>")
writer = "<writeCSV idx='90' encoding='1' filename=':/out.csv'/>"
finish = "<RunToFinishLine idx='91'/>"
order = [1] + ids + [90, 91]
arrows = "".join("<c idxSrc='%d' idxDest='%d' idxPinOut='0' idxPinIn='0'/>\n" % (a, b) for a, b in zip(order, order[1:]))
with open("graph.tarvelin", "w", encoding="utf-8") as out:
    out.write("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TARVELIN version='4.2'>\n<ACTIONS>\n")
    out.write("\n".join([table] + elements + [writer, finish]) + "\n")
    out.write("</ACTIONS>\n<CONNECTORS>\n" + arrows + "</CONNECTORS>\n</TARVELIN>\n")
