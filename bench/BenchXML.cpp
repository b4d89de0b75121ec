// XML documents: parsing, writing and Base64 of a graph-sized document.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "foundation/XMLNode.h"
#include "foundation/XMLParserBase64Tool.h"

namespace {

// A graph-like document: many action elements with attributes, texts and a comment each.
std::u16string graphText(int actions) {
  std::u16string s = u"<?xml version=\"1.0\"?>\n<Tarvelin version=\"4.2\">\n";
  for (int i = 0; i < actions; ++i) {
    const std::u16string n = QString::number(i).toStdU16String();
    // The entity, the comment and the CDATA section with its bare < take the parser through more
    // than plain tags and attributes.
    s += u"  <action id='" + n + u"' type='readCSV' x='10' y='20' fileName='in_" + n +
         u".csv' separator=';' header='1'>\n    <!-- note -->\n    <c>col &amp; " + n +
         u"</c>\n    <Script><![CDATA[var a = 1 < 2;]]></Script>\n  </action>\n";
  }
  s += u"</Tarvelin>\n";
  return s;
}

void BM_XMLParseString(benchmark::State& state) {
  const std::u16string text = graphText(int(state.range(0)));
  for (auto _ : state) {
    // The node goes out of scope at the end of each pass, so its destruction is timed along with
    // the parsing.
    XMLNode n = XMLNode::parseString(text.c_str(), u"Tarvelin");
    benchmark::DoNotOptimize(n.nChildNode());
  }
  // size() counts 16-bit units, hence the factor of two to get bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size() * 2));
}
BENCHMARK(BM_XMLParseString)->Arg(1000)->Arg(20000);

void BM_XMLCreateString(benchmark::State& state) {
  const std::u16string text = graphText(int(state.range(0)));
  XMLNode n = XMLNode::parseString(text.c_str(), u"Tarvelin");
  // Declared outside the loop because the byte count below needs it; the document does not change,
  // so the last length holds for every pass.
  int length = 0;
  for (auto _ : state) {
    XMLSTR out = n.createXMLString(1, &length);
    benchmark::DoNotOptimize(out);
    // The returned string belongs to the caller; without this each pass would leave one more copy
    // of the document in memory.
    freeXMLString(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length) * 2);
}
BENCHMARK(BM_XMLCreateString)->Arg(20000);

void BM_XMLBase64RoundTrip(benchmark::State& state) {
  std::vector<unsigned char> bytes(size_t(state.range(0)));
  // 31 is odd, so every run of 256 positions holds each byte value once; position 9 gives 279, cut
  // to 23.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 31);
  XMLParserBase64Tool enc, dec;
  for (auto _ : state) {
    XMLSTR t = enc.encode(bytes.data(), int(bytes.size()), 1);
    int size = 0;
    benchmark::DoNotOptimize(dec.decode(t, &size));
  }
  // Each byte is counted once per round trip, though it is both encoded and decoded.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_XMLBase64RoundTrip)->Arg(1 << 20);

}  // namespace
