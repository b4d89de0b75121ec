// The writer of the XML text form: one pass measures, a second writes into a buffer of
// exactly that size.

#include <QFile>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/ToXMLStringTool.h"
#include "foundation/XMLNode.h"
#include "foundation/XMLNodeInternal.h"

using namespace xmlinternal;

namespace {

// Appends to out, or only counts when out is null.
struct Sink {
  XMLSTR out;
  size_t n = 0;

  void put(XMLCHAR c) {
    if (out) out[n] = c;
    ++n;
  }
  void put(XMLCSTR s) {
    if (!s) return;
    for (; *s; ++s) put(*s);
  }
  void tabs(int count) {
    for (int i = 0; i < count; ++i) put(u'\t');
  }
  void escaped(XMLCSTR s) {
    if (out) ToXMLStringTool::toXMLUnSafe(out + n, s);
    n += size_t(ToXMLStringTool::lengthXMLString(s));
  }
  // Takes back the last unit written.
  void unput() { --n; }
};

// One element being written: its level after the one-line rule, the level of its contents
// and the next position of its order to write.
struct Frame {
  const Data* d;
  int L;
  int C;
  int32_t next;
};

// The start tag of d at level L (-1 no line ends or indentation, -2 the rest of the element
// goes on one line, 0 and more: the number of tabs); returns the frame for its contents.
Frame openElement(Sink& s, const Data* d, int L) {
  const int contents = d->nChild + d->nText + d->nClear;
  if (L >= 0 && !d->isDeclaration && d->nChild == 0 && d->nClear == 0 && d->nText == 1) {
    s.tabs(L);
    L = -2;
  }
  const bool named = d->name != nullptr;
  if (named) {
    s.tabs(L > 0 ? L : 0);
    s.put(u'<');
    if (d->isDeclaration) s.put(u'?');
    s.put(d->name);
    s.put(u' ');
    for (int32_t i = 0; i < d->nAttribute; ++i) {
      const XMLAttribute& a = d->attributes[i];
      if (!a.name || !*a.name) continue;
      s.put(a.name);
      if (a.value) {
        s.put(u'=');
        s.put(u'"');
        s.escaped(a.value);
        s.put(u'"');
      }
      s.put(u' ');
    }
    s.unput();
    if (d->isDeclaration) {
      s.put(u"?>");
      if (L >= 0) s.put(u'\n');
    } else if (contents > 0) {
      s.put(u'>');
      if (L >= 0) s.put(u'\n');
    }
  }
  const int C = L == -1 ? -1 : (named && !d->isDeclaration) ? L + 1 : L;
  return Frame{d, L, C, 0};
}

void closeElement(Sink& s, const Frame& f) {
  const Data* d = f.d;
  if (!d->name || d->isDeclaration) return;
  if (d->nChild + d->nText + d->nClear == 0) {
    s.put(u"/>");
  } else {
    if (f.L >= 0) s.tabs(f.L);
    s.put(u"</");
    s.put(d->name);
    s.put(u'>');
  }
  if (f.L != -1) s.put(u'\n');
}

// Writes the element and its subtree in document order with a stack of frames (no
// recursion, so the depth of a tree built by hand does not matter).
void writeElement(Sink& s, const Data* root, int level) {
  std::vector<Frame> stack{openElement(s, root, level)};
  // Short forms are written through record views. A leaf has no children and a row only
  // leaves, so each is closed before the next of its kind opens: one view of each serves all.
  Data leafView, rowView;
  std::vector<Data*> rowEntries;
  std::vector<int32_t> rowOrder;
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Data* d = f.d;
    if (f.next == d->nChild + d->nText + d->nClear) {
      closeElement(s, f);
      stack.pop_back();
      continue;
    }
    const int32_t e = d->order[f.next++];
    const int32_t index = e >> 2;
    const int L = f.L;
    switch (e & 3) {
      case eNodeChild: {
        const int C = f.C;
        const Data* c = XMLNodeAccess::data(d->children[index]);
        if (isCompactRow(c)) {
          viewOfRow(compactRow(c), &rowView, &rowEntries, &rowOrder);
          c = &rowView;
        } else if (isCompact(c)) {
          viewOfLeaf(compactLeaf(c), &leafView);
          c = &leafView;
        }
        stack.push_back(openElement(s, c, C));
        break;
      }
      case eNodeText: {
        XMLCSTR t = d->texts[index];
        if (!t || !*t) break;
        if (L >= 0) s.tabs(L + 1);
        s.escaped(t);
        if (L >= 0) s.put(u'\n');
        break;
      }
      case eNodeClear: {
        const XMLClear& c = d->clears[index];
        if (L != -1 && c.openTag && *c.openTag) s.tabs(L + 1);
        s.put(c.openTag);
        s.put(c.value);
        s.put(c.closeTag);
        if (L != -1) s.put(u'\n');
        break;
      }
      default:
        break;
    }
  }
}

bool writeAll(FILE* f, const void* data, size_t n) { return n == 0 || fwrite(data, 1, n, f) == n; }

// UTF-16LE bytes of n units.
bool writeUnits(FILE* f, XMLCSTR units, size_t n) {
  static_assert(sizeof(XMLCHAR) == 2, "UTF-16 units");
  const uint16_t probe = 1;
  if (*reinterpret_cast<const unsigned char*>(&probe) == 1) return writeAll(f, units, n * 2);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b[2] = {static_cast<unsigned char>(units[i] & 0xFF),
                                static_cast<unsigned char>(units[i] >> 8)};
    if (!writeAll(f, b, 2)) return false;
  }
  return true;
}

}  // namespace

XMLSTR XMLNode::createXMLString(int nFormat, int* length) const {
  const Data* d = XMLNodeAccess::data(*this);
  if (!d) {
    if (length) *length = 0;
    return nullptr;
  }
  const int level = (options().trimWhiteSpace && nFormat != 0) ? 0 : -1;
  Sink measure{nullptr};
  writeElement(measure, d, level);
  XMLSTR out = static_cast<XMLSTR>(malloc((measure.n + 1) * sizeof(XMLCHAR)));
  if (!out) {
    if (length) *length = 0;
    return nullptr;
  }
  Sink write{out};
  writeElement(write, d, level);
  out[write.n] = 0;
  if (length) *length = write.n > size_t(INT32_MAX) ? INT32_MAX : int(write.n);
  return out;
}

XMLError XMLNode::writeToFile(XMLCSTR path, const char*, char nFormat) const {
  const Data* d = XMLNodeAccess::data(*this);
  if (!d) return eXMLErrorNone;
  if (!path) return eXMLErrorCannotOpenWriteFile;
  FILE* f = fopen(QFile::encodeName(QString::fromUtf16(path)).constData(), "wb");
  if (!f) return eXMLErrorCannotOpenWriteFile;
  bool ok = writeAll(f, "\xFF\xFE", 2);
  const bool ownDeclaration =
      d->isDeclaration ||
      (!d->name && d->nChild > 0 && !isCompact(XMLNodeAccess::data(d->children[0])) &&
       XMLNodeAccess::data(d->children[0])->isDeclaration);
  if (ok && !ownDeclaration) {
    static const XMLCHAR header[] = u"<?xml version=\"1.0\" encoding=\"utf-16\"?>\n";
    ok = writeUnits(f, header, 40);
  }
  if (ok) {
    int n = 0;
    XMLSTR text = createXMLString(nFormat, &n);
    ok = text != nullptr && writeUnits(f, text, size_t(n));
    freeXMLString(text);
  }
  ok = fflush(f) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  return ok ? eXMLErrorNone : eXMLErrorCannotWriteFile;
}
