// The reader of the XML text form: a tolerant single-pass tokenizer and an element reader that
// builds the records of the document model in place.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iconv.h>
#include <new>
#include <sys/stat.h>
#include <vector>

#include "foundation/CodePages.h"
#include "foundation/XMLNode.h"
#include "foundation/XMLNodeInternal.h"
#include "platform/ProcessExit.h"

using namespace xmlinternal;

namespace {

// The entries of an element while it is being read; they move into arrays of exact size in
// the document's arenas when it ends. One per nesting level, reused from element to element,
// so that reading allocates nothing per element once the levels are warm.
struct Pending {
  std::vector<Data*> children;
  std::vector<XMLSTR> texts;
  std::vector<XMLClear> clears;
  std::vector<XMLAttribute> attributes;
  std::vector<int32_t> order;

  void clear() {
    children.clear();
    texts.clear();
    clears.clear();
    attributes.clear();
    order.clear();
  }
};

// Names repeat (every cell of a table is a "c"): each distinct name recently seen is kept
// once in the document.
class NameCache {
 public:
  // The document's copy of n units at s; null when the arena refuses.
  XMLSTR intern(XMLDocumentArena* doc, XMLCSTR s, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ s[i]) * 16777619u;
    Entry& e = entries_[h % kSlots];
    if (e.name && e.length == n && memcmp(e.name, s, n * sizeof(XMLCHAR)) == 0) return e.name;
    XMLSTR copy = static_cast<XMLSTR>(doc->texts.allocate((n + 1) * sizeof(XMLCHAR), alignof(XMLCHAR)));
    if (!copy) return nullptr;
    memcpy(copy, s, n * sizeof(XMLCHAR));
    copy[n] = 0;
    e.name = copy;
    e.length = n;
    return copy;
  }

 private:
  static constexpr size_t kSlots = 256;
  struct Entry {
    XMLSTR name = nullptr;
    size_t length = 0;
  };
  Entry entries_[kSlots];
};

inline bool isBlank(XMLCHAR c) { return c == u'\n' || c == u' ' || c == u'\t' || c == u'\r'; }

enum TokenType {
  tEnd,
  tQuoted,
  tShortClose,
  tClearStart,
  tEndTagStart,
  tDeclarationStart,
  tTagStart,
  tEquals,
  tTagClose,
  tWord
};

struct Token {
  TokenType type;
  size_t start;   // index of its first unit
  size_t length;  // units, quotes included
  int clear;      // tClearStart: row of the clear-tag table
};

struct Parser {
  XMLCSTR text;
  XMLCSTR pendingText = nullptr;  // where the current run of text began; null when none
  size_t index = 0;
  size_t faultIndex = 0;          // the place of an unmatched end tag
  XMLError error = eXMLErrorNone;
  bool endTagPending = false;     // an end tag that matched no open element is pending
  size_t pendingEndTag = 0;       // its word's index
  int depth = 0;
  XMLDocumentArena* doc = nullptr;  // where the document's memory comes from
  Data* compacted = nullptr;  // the entry of the short form the element just read became
  std::deque<Pending> levels;       // entries of the open elements, by depth
  NameCache names;

  Pending& pending() {
    while (levels.size() <= size_t(depth)) levels.emplace_back();
    return levels[size_t(depth)];
  }
};

// True when text at s begins with the constant tag (compared exactly).
bool startsWith(XMLCSTR s, XMLCSTR tag) {
  for (; *tag; ++s, ++tag)
    if (*s != *tag) return false;
  return true;
}

Token nextToken(Parser& p) {
  XMLCSTR t = p.text;
  while (isBlank(t[p.index])) ++p.index;
  Token k{tWord, p.index, 0, 0};
  const XMLCHAR c = t[p.index];
  switch (c) {
    case 0:
      k.type = tEnd;
      return k;
    case u'"':
    case u'\'': {
      size_t j = p.index + 1;
      while (t[j] && t[j] != c && t[j] != u'<') ++j;
      if (t[j] == c) {
        k.type = tQuoted;
        k.length = j + 1 - p.index;
        p.index = j + 1;
        return k;
      }
      break;  // the opening unit starts a word
    }
    case u'/':
      if (t[p.index + 1] == u'>') {
        k.type = tShortClose;
        k.length = 2;
        p.index += 2;
        return k;
      }
      break;
    case u'<': {
      for (int i = 0; i < kClearTagCount; ++i) {
        if (startsWith(t + p.index, kClearOpen[i])) {
          k.type = tClearStart;
          k.clear = i;
          k.length = textLength(kClearOpen[i]);
          p.index += k.length;
          return k;
        }
      }
      const XMLCHAR n = t[p.index + 1];
      k.type = n == u'/' ? tEndTagStart : n == u'?' ? tDeclarationStart : tTagStart;
      k.length = k.type == tTagStart ? 1 : 2;
      p.index += k.length;
      return k;
    }
    case u'=':
      k.type = tEquals;
      k.length = 1;
      ++p.index;
      return k;
    case u'>':
      k.type = tTagClose;
      k.length = 1;
      ++p.index;
      return k;
    default:
      break;
  }
  size_t j = p.index + 1;
  for (;; ++j) {
    const XMLCHAR u = t[j];
    if (!u || isBlank(u) || u == u'<' || u == u'>' || u == u'=' || (u == u'/' && t[j + 1] == u'>'))
      break;
  }
  k.type = tWord;
  k.length = j - p.index;
  p.index = isBlank(t[j]) ? j + 1 : j;
  return k;
}

// Compares n units of s with the constant entity text ignoring the case of A-Z.
bool equalsIgnoreAZ(XMLCSTR s, XMLCSTR e, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (foldAZ(s[i]) != foldAZ(e[i])) return false;
  return true;
}

struct EntityRef {
  XMLCSTR text;
  size_t length;
  XMLCHAR c;
};
constexpr EntityRef kEntities[] = {{u"&amp;", 5, u'&'},
                                   {u"&lt;", 4, u'<'},
                                   {u"&gt;", 4, u'>'},
                                   {u"&quot;", 6, u'"'},
                                   {u"&apos;", 6, u'\''}};

// Decodes character references and the predefined entities of a span into a new text of the
// document. Null with *error set on an unknown entity (or when the arena refuses).
XMLSTR decodeSpan(XMLDocumentArena* doc, XMLCSTR s, size_t len, XMLError* error) {
  // No reference decodes to more units than it is written with; the rest is given back.
  const size_t reserved = (len + 1) * sizeof(XMLCHAR);
  XMLSTR out = len >= SIZE_MAX / 4 ? nullptr : static_cast<XMLSTR>(doc->texts.allocate(reserved, alignof(XMLCHAR)));
  if (!out) {
    *error = eXMLErrorUnexpectedToken;
    return nullptr;
  }
  size_t o = 0;
  size_t i = 0;
  while (i < len) {
    const XMLCHAR c = s[i];
    if (c != u'&') {
      out[o++] = c;
      ++i;
      continue;
    }
    if (i + 1 < len && s[i + 1] == u'#') {
      size_t j = i + 2;
      const bool hex = j < len && (s[j] == u'x' || s[j] == u'X');
      if (hex) ++j;
      uint32_t value = 0;
      for (; j < len && s[j] != u';'; ++j) {
        const XMLCHAR d = s[j];
        uint32_t digit;
        if (d >= u'0' && d <= u'9') {
          digit = d - u'0';
        } else if (hex && d >= u'a' && d <= u'f') {
          digit = d - u'a' + 10;
        } else if (hex && d >= u'A' && d <= u'F') {
          digit = d - u'A' + 10;
        } else {
          break;
        }
        value = value * (hex ? 16u : 10u) + digit;  // wraps on 32 bits like the writer's int
      }
      if (j >= len || s[j] != u';') {
        *error = eXMLErrorUnknownCharacterEntity;
        return nullptr;
      }
      if ((value >= 0xD800 && value <= 0xDFFF) || value >= 0x10000) {
        const int32_t v = int32_t(value);
        out[o++] = XMLCHAR(0xD800 + ((v - 0x10000) >> 10));
        out[o++] = XMLCHAR(0xDC00 + (v & 0x3FF));
      } else {
        out[o++] = XMLCHAR(value);
      }
      i = j + 1;
      continue;
    }
    bool found = false;
    for (const EntityRef& e : kEntities) {
      if (i + e.length <= len && equalsIgnoreAZ(s + i, e.text, e.length)) {
        out[o++] = e.c;
        i += e.length;
        found = true;
        break;
      }
    }
    if (!found) {
      *error = eXMLErrorUnknownCharacterEntity;
      return nullptr;
    }
  }
  out[o] = 0;
  doc->texts.shrinkLatest(out, reserved, (o + 1) * sizeof(XMLCHAR));
  return out;
}

// A copy of n units in the document's texts; null when the arena refuses.
XMLSTR copySpan(XMLDocumentArena* doc, XMLCSTR s, size_t n) {
  if (n >= SIZE_MAX / 4) return nullptr;
  XMLSTR r = static_cast<XMLSTR>(doc->texts.allocate((n + 1) * sizeof(XMLCHAR), alignof(XMLCHAR)));
  if (!r) return nullptr;
  memcpy(r, s, n * sizeof(XMLCHAR));
  r[n] = 0;
  return r;
}

// True when every child is a leaf in short form and they lie one after the other right behind
// d's record, as the arena placed them.
bool leavesFollow(const Data* d, const std::vector<Data*>& children) {
  const CompactLeaf* expected = reinterpret_cast<const CompactLeaf*>(reinterpret_cast<const char*>(d) + sizeof(Data));
  for (const Data* c : children) {
    if (!isCompact(c) || isCompactRow(c) || compactLeaf(c) != expected) return false;
    ++expected;
  }
  return true;
}

bool roomFor(const std::vector<int32_t>& order, size_t kindCount) {
  return kindCount < size_t(kMaxEntries) && order.size() < size_t(kMaxEntries) * 3;
}

// Moves the pending entries of d into one block of its document, of exact size, and makes the
// pending children its own. False when the arena refuses: the children are then released and
// d keeps nothing.
bool finishElement(Parser& p, Data* d, Pending& e) {
  const size_t nChild = e.children.size(), nText = e.texts.size(), nClear = e.clears.size();
  const size_t nAttribute = e.attributes.size(), nOrder = e.order.size();
  if (d->parent && d->name && !d->isDeclaration && nChild == 0 && nClear == 0 && nAttribute == 0 && nText <= 1) {
    // A leaf: its record becomes the short form in place, and the rest of it is given back.
    XMLSTR name = d->name;
    XMLSTR text = nText == 1 ? e.texts[0] : nullptr;
    CompactLeaf* leaf = reinterpret_cast<CompactLeaf*>(d);
    leaf->name = name;
    leaf->text = text;
    p.doc->memory.shrinkLatest(d, sizeof(Data), sizeof(CompactLeaf));
    --p.doc->liveRecords;
    p.compacted = compactEntry(leaf);
    e.clear();
    return true;
  }
  if (d->parent && d->name && !d->isDeclaration && nChild > 0 && nChild < size_t(kMaxEntries) && nText == 0 &&
      nClear == 0 && nAttribute == 0 && leavesFollow(d, e.children)) {
    // A row of leaves only, which lie right behind its record: the record becomes a header in
    // front of them, and the rest of it is given back.
    XMLSTR name = d->name;
    char* base = reinterpret_cast<char*>(d);
    memmove(base + kCompactRowHeader, base + sizeof(Data), nChild * sizeof(CompactLeaf));
    CompactRow* row = reinterpret_cast<CompactRow*>(d);
    row->name = name;
    row->nLeaves = int32_t(nChild);
    row->unused = 0;
    p.doc->memory.shrinkLatest(d, sizeof(Data) + nChild * sizeof(CompactLeaf), kCompactRowHeader + nChild * sizeof(CompactLeaf));
    --p.doc->liveRecords;
    p.compacted = compactEntry(row);
    e.clear();
    return true;
  }
  const size_t bytes = nChild * sizeof(XMLNode) + nText * sizeof(XMLSTR) + nClear * sizeof(XMLClear) +
                       nAttribute * sizeof(XMLAttribute) + nOrder * sizeof(int32_t);
  char* block = nullptr;
  if (bytes > 0) {
    block = static_cast<char*>(p.doc->memory.allocate(bytes, alignof(void*)));
    if (!block) {
      for (Data* c : e.children) {
        c->parent = nullptr;
        if (--c->refCount == 0) discardRecord(c);
      }
      e.clear();
      return false;
    }
  }
  char* at = block;
  if (nChild > 0) {
    d->children = reinterpret_cast<XMLNode*>(at);
    for (size_t i = 0; i < nChild; ++i) new (&d->children[i]) XMLNode(XMLNodeAccess::adopt(e.children[i]));
    at += nChild * sizeof(XMLNode);
  }
  if (nText > 0) {
    d->texts = reinterpret_cast<XMLSTR*>(at);
    memcpy(at, e.texts.data(), nText * sizeof(XMLSTR));
    at += nText * sizeof(XMLSTR);
  }
  if (nClear > 0) {
    d->clears = reinterpret_cast<XMLClear*>(at);
    memcpy(static_cast<void*>(at), e.clears.data(), nClear * sizeof(XMLClear));
    at += nClear * sizeof(XMLClear);
  }
  if (nAttribute > 0) {
    d->attributes = reinterpret_cast<XMLAttribute*>(at);
    memcpy(static_cast<void*>(at), e.attributes.data(), nAttribute * sizeof(XMLAttribute));
    at += nAttribute * sizeof(XMLAttribute);
  }
  if (nOrder > 0) {
    d->order = reinterpret_cast<int32_t*>(at);
    memcpy(at, e.order.data(), nOrder * sizeof(int32_t));
  }
  d->nChild = int32_t(nChild);
  d->nText = int32_t(nText);
  d->nClear = int32_t(nClear);
  d->nAttribute = int32_t(nAttribute);
  e.clear();
  return true;
}

// Adds the pending run of text, ending before index end, to the open element. False when the
// parse must stop.
bool addPendingText(Parser& p, size_t end) {
  XMLCSTR s = p.pendingText;
  p.pendingText = nullptr;
  if (!s) return true;
  XMLCSTR e = p.text + end;
  if (e <= s) return true;
  if (options().trimWhiteSpace) {
    while (s < e && isBlank(*s)) ++s;
    while (e > s && isBlank(e[-1])) --e;
  }
  if (s == e) return true;
  XMLSTR v = decodeSpan(p.doc, s, size_t(e - s), &p.error);
  if (!v) return false;
  Pending& en = p.pending();
  const size_t n = en.order.size();
  if (options().joinTextsAcrossComments && n >= 2 && (en.order[n - 1] & 3) == eNodeClear &&
      (en.order[n - 2] & 3) == eNodeText && en.clears.back().openTag == kClearOpen[2]) {
    // The comment between two texts goes; the texts become one (the parts stay in the arena
    // until the document goes).
    en.clears.pop_back();
    en.order.pop_back();
    XMLSTR& first = en.texts[size_t(en.order[n - 2] >> 2)];
    const size_t a = textLength(first);
    const size_t b = textLength(v);
    XMLSTR joined = a + b >= SIZE_MAX / 4 ? nullptr
                                          : static_cast<XMLSTR>(p.doc->texts.allocate((a + b + 1) * sizeof(XMLCHAR), alignof(XMLCHAR)));
    if (joined) {
      memcpy(joined, first, a * sizeof(XMLCHAR));
      memcpy(joined + a, v, (b + 1) * sizeof(XMLCHAR));
      first = joined;
    }
    return true;
  }
  if (!roomFor(en.order, en.texts.size())) return true;
  en.order.push_back(int32_t(en.texts.size() * 4 + eNodeText));
  en.texts.push_back(v);
  return true;
}

// Finds tag in text from index from; the index of its first unit or SIZE_MAX.
size_t find(XMLCSTR text, size_t from, XMLCSTR tag) {
  for (size_t i = from; text[i]; ++i)
    if (startsWith(text + i, tag)) return i;
  return SIZE_MAX;
}

// Reads a clear section whose opening tag has just been passed. False on a missing end.
bool readClear(Parser& p, int kind) {
  const size_t start = p.index;
  XMLCSTR close = kClearClose[kind];
  size_t end;
  if (kind == 1) {
    size_t i = start;
    while (p.text[i] && p.text[i] != u'<' && p.text[i] != u'>') ++i;
    if (p.text[i] == u'<') {
      close = kDoctypeSubsetClose;
      end = find(p.text, start, close);
    } else {
      end = p.text[i] ? i : SIZE_MAX;
    }
  } else {
    end = find(p.text, start, close);
  }
  if (end == SIZE_MAX) {
    p.error = eXMLErrorUnmatchedEndClearTag;
    return false;
  }
  Pending& en = p.pending();
  if (end > start && roomFor(en.order, en.clears.size())) {
    XMLSTR value = copySpan(p.doc, p.text + start, end - start);
    if (value) {
      en.order.push_back(int32_t(en.clears.size() * 4 + eNodeClear));
      en.clears.push_back(XMLClear{value, kClearOpen[kind], close});
    }
  }
  p.index = end + textLength(close);
  return true;
}

// True when the end-tag word at index w closes an element of that name.
bool endTagMatches(XMLCSTR text, size_t w, XMLCSTR name) {
  if (!name) return false;
  size_t i = 0;
  for (; name[i]; ++i)
    if (foldAZ(text[w + i]) != foldAZ(name[i])) return false;
  const XMLCHAR after = text[w + i];
  return isBlank(after) || after == u'/' || after == u'<' || after == u'>' || after == u'=';
}

enum Status { Ended, Stop };

Status fail(Parser& p, XMLError e) {
  p.error = e;
  return Stop;
}

bool addParsedAttribute(Parser& p, size_t nameStart, size_t nameLength, XMLSTR value) {
  Pending& en = p.pending();
  XMLSTR name = p.names.intern(p.doc, p.text + nameStart, nameLength);
  if (name && en.attributes.size() < size_t(kMaxEntries)) en.attributes.push_back(XMLAttribute{name, value});
  return true;
}

Status readElement(Parser& p, Data* d, bool insideTag);

// The start tag of d, from just after its name; Ended when "/>" completed it, else the caller
// goes on with the element's content.
bool readStartTag(Parser& p, Data* d, Status* completed) {
  enum { NameExpected, EqualsExpected, ValueExpected } state = NameExpected;
  size_t nameStart = 0, nameLength = 0;
  for (;;) {
    const Token t = nextToken(p);
    switch (state) {
      case NameExpected:
        if (t.type == tWord) {
          nameStart = t.start;
          nameLength = t.length;
          state = EqualsExpected;
          continue;
        }
        if (t.type == tTagClose) {
          p.pendingText = p.text + p.index;
          return true;
        }
        if (t.type == tShortClose) {
          p.pendingText = p.text + p.index;
          *completed = Ended;
          return false;
        }
        *completed = fail(p, eXMLErrorUnexpectedToken);
        return false;
      case EqualsExpected:
        if (t.type == tEquals) {
          state = ValueExpected;
          continue;
        }
        if (t.type == tWord) {
          addParsedAttribute(p, nameStart, nameLength, nullptr);
          nameStart = t.start;
          nameLength = t.length;
          continue;
        }
        if (t.type == tTagClose || t.type == tShortClose) {
          bool shortClose = t.type == tShortClose;
          if (d->isDeclaration && nameLength > 0 && p.text[nameStart + nameLength - 1] == u'?') {
            --nameLength;
            if (d->parent && d->parent->parent) shortClose = true;
          }
          if (nameLength > 0) addParsedAttribute(p, nameStart, nameLength, nullptr);
          p.pendingText = p.text + p.index;
          if (!shortClose) return true;
          *completed = Ended;
          return false;
        }
        *completed = fail(p, eXMLErrorUnexpectedToken);
        return false;
      case ValueExpected:
        if (t.type == tWord || t.type == tQuoted) {
          size_t vs = t.start, vl = t.length;
          if (d->isDeclaration && vl > 0 && p.text[vs + vl - 1] == u'?') --vl;
          if (t.type == tQuoted && vl >= 2) {
            ++vs;
            vl -= 2;
          }
          if (nameLength > 0) {
            XMLSTR value = decodeSpan(p.doc, p.text + vs, vl, &p.error);
            if (!value) {
              *completed = Stop;
              return false;
            }
            addParsedAttribute(p, nameStart, nameLength, value);
          }
          state = NameExpected;
          continue;
        }
        *completed = fail(p, eXMLErrorUnexpectedToken);
        return false;
    }
  }
}

Status readContent(Parser& p, Data* d, bool insideTag);

// Reads the element d (its entries wait at its level until it ends), then gives it arrays of its
// own in the document, whatever way the reading ended.
Status readElement(Parser& p, Data* d, bool insideTag) {
  Status s = Stop;
  try {
    p.pending().clear();
    s = readContent(p, d, insideTag);
  } catch (const std::bad_alloc&) {
    // The entries of this level could not grow: what was read so far still becomes a tree.
    s = fail(p, eXMLErrorUnexpectedToken);
  }
  if (p.levels.size() > size_t(p.depth) && !finishElement(p, d, p.levels[size_t(p.depth)]))
    s = fail(p, eXMLErrorUnexpectedToken);
  return s;
}

Status readContent(Parser& p, Data* d, bool insideTag) {
  if (insideTag) {
    Status completed = Stop;
    if (!readStartTag(p, d, &completed)) return completed;
  }
  for (;;) {
    const Token t = nextToken(p);
    switch (t.type) {
      case tTagStart:
      case tDeclarationStart: {
        if (!addPendingText(p, t.start)) return Stop;
        const Token w = nextToken(p);
        if (w.type != tWord) return fail(p, eXMLErrorMissingTagName);
        // Deeper input is refused rather than read with a recursion of unbounded depth.
        if (p.depth >= XMLNode::maxParseDepth) return fail(p, eXMLErrorUnexpectedToken);
        Pending& en = p.pending();
        if (!roomFor(en.order, en.children.size())) return fail(p, eXMLErrorUnexpectedToken);
        XMLSTR name = p.names.intern(p.doc, p.text + w.start, w.length);
        Data* child = name ? newArenaRecord(p.doc, name, t.type == tDeclarationStart ? 1 : 0) : nullptr;
        if (!child) return fail(p, eXMLErrorUnexpectedToken);
        child->parent = d;
        child->refCount = 1;  // the parent's reference
        en.order.push_back(int32_t(en.children.size() * 4 + eNodeChild));
        en.children.push_back(child);
        ++p.depth;
        const Status s = readElement(p, child, true);
        --p.depth;
        if (p.compacted) {
          en.children.back() = p.compacted;
          p.compacted = nullptr;
        }
        if (s == Stop) return Stop;
        if (p.endTagPending) {
          if (!d->name) return fail(p, eXMLErrorUnmatchedEndTag);
          if (endTagMatches(p.text, p.pendingEndTag, d->name)) p.endTagPending = false;
          return Ended;
        }
        break;
      }
      case tClearStart:
        if (!addPendingText(p, t.start)) return Stop;
        if (!readClear(p, t.clear)) return Stop;
        p.pendingText = p.text + p.index;
        break;
      case tEndTagStart: {
        if (!addPendingText(p, t.start)) return Stop;
        const Token w = nextToken(p);
        if (w.type != tWord) return fail(p, eXMLErrorMissingEndTagName);
        const Token c = nextToken(p);
        if (c.type != tTagClose) return fail(p, eXMLErrorMissingEndTagName);
        p.pendingText = p.text + p.index;
        if (!endTagMatches(p.text, w.start, d->name)) {
          p.error = eXMLErrorMissingEndTag;
          p.faultIndex = p.index;
          p.endTagPending = true;
          p.pendingEndTag = w.start;
        }
        return Ended;
      }
      case tEnd:
        if (!d->isDeclaration && d->parent) {
          p.error = eXMLErrorMissingEndTag;
          p.faultIndex = p.index;
        }
        addPendingText(p, p.index);
        return Stop;
      default:
        break;  // part of the text
    }
  }
}

void lineAndColumn(XMLCSTR text, size_t end, XMLResults* r) {
  long long line = 1, column = 1;
  for (size_t i = 0; i < end && text[i]; ++i) {
    if (text[i] == u'\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  r->line = int32_t(line > INT_MAX ? INT_MAX : line);
  r->column = int32_t(column > INT_MAX ? INT_MAX : column);
}

// ---- Files ----

// The decoder name of the installation's ANSI code page (CP1252 for 1252, so that bytes
// 0x80-0x9F keep their meaning); an unknown code page gives an error text the decoder refuses.
QByteArray ansiCodePageDecoderName() { return currentACPName().toLatin1(); }

// Bytes of an 8-bit code page to a malloc UTF-16 text; an invalid sequence loses one byte.
// Null when the decoder is not available or the heap refuses.
XMLSTR decodeCodePage(const QByteArray& codePage, const unsigned char* bytes, size_t n) {
  iconv_t cd = iconv_open("UTF-16LE", codePage.constData());
  if (cd == iconv_t(-1)) return nullptr;
  // A byte of an 8-bit code page gives at most two units (a surrogate pair from UTF-8 input
  // needs four bytes); four bytes per input byte plus the flush is always enough.
  const size_t capacity = n * 4 + 16;
  char* out = static_cast<char*>(malloc(capacity + 2));
  if (!out) {
    iconv_close(cd);
    return nullptr;
  }
  char* in = reinterpret_cast<char*>(const_cast<unsigned char*>(bytes));
  size_t inLeft = n;
  char* o = out;
  size_t outLeft = capacity;
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &o, &outLeft) != size_t(-1)) break;
    if (errno == EILSEQ) {
      ++in;
      --inLeft;
    } else {
      break;  // an incomplete sequence at the end, or no room (cannot happen)
    }
  }
  iconv(cd, nullptr, nullptr, &o, &outLeft);
  iconv_close(cd);
  const size_t units = size_t(o - out) / 2;
  XMLSTR text = static_cast<XMLSTR>(malloc((units + 1) * sizeof(XMLCHAR)));
  if (text) {
    memcpy(text, out, units * sizeof(XMLCHAR));
    text[units] = 0;
  }
  free(out);
  return text;
}

// n bytes of UTF-16 (little-endian, or big-endian when swap) to a malloc text.
XMLSTR copyUtf16(const unsigned char* bytes, size_t n, bool swap) {
  const size_t units = n / 2;
  XMLSTR text = static_cast<XMLSTR>(malloc((units + 1) * sizeof(XMLCHAR)));
  if (!text) return nullptr;
  for (size_t i = 0; i < units; ++i) {
    const unsigned a = bytes[2 * i], b = bytes[2 * i + 1];
    text[i] = XMLCHAR(swap ? (a << 8) | b : (b << 8) | a);
  }
  text[units] = 0;
  return text;
}

// The platform's test for UTF-16 text: a byte-order mark FF FE or FE FF, else mostly zero
// bytes at odd offsets (the high bytes of little-endian text in the Latin range).
bool looksLikeUtf16(const unsigned char* b, size_t n) {
  if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) return true;
  size_t odd = 0, zeros = 0;
  for (size_t i = 1; i < n; i += 2) {
    ++odd;
    if (b[i] == 0) ++zeros;
  }
  return odd > 0 && zeros * 2 > odd;
}

QString toQString(XMLCSTR t) {
  return t ? QString::fromUtf16(t) : QString();
}

}  // namespace

// ---- Public interface ----

XMLNode XMLNode::parseString(XMLCSTR text, XMLCSTR tag, XMLResults* results) {
  if (!text) {
    if (results) *results = {eXMLErrorNoElements, 0, 0};
    return XMLNode();
  }
  XMLDocumentArena* doc = new (std::nothrow) XMLDocumentArena;
  Data* top = doc ? newArenaRecord(doc, nullptr, 0) : nullptr;
  if (!top) {
    delete doc;
    if (results) *results = {eXMLErrorEmpty, 0, 0};
    return XMLNode();
  }
  top->refCount = 1;
  XMLNode topHandle = XMLNodeAccess::adopt(top);
  Parser p;
  p.text = text;
  p.pendingText = text;
  p.doc = doc;
  readElement(p, top, false);

  XMLError code = p.error;
  if (top->nChild == 0) code = eXMLErrorNoXMLTagFound;
  XMLNode result = topHandle;
  if (top->nChild == 1 && top->nText == 0 && top->nClear == 0 && top->nAttribute == 0) {
    if (Data* only = childRecord(top, 0)) {
      ++only->refCount;
      const XMLNode onlyHandle = XMLNodeAccess::adopt(only);
      result = onlyHandle;
      detachFromParent(only);
      --only->refCount;  // the parent's reference; `result` keeps the element
    }
  }
  bool placeKnown = true;
  if (code <= eXMLErrorNoXMLTagFound && tag && *tag && !namesEqual(result.getName(), tag)) {
    result = result.getChildNode(tag, static_cast<int*>(nullptr));
    if (result.isEmpty()) {
      code = eXMLErrorFirstTagNotFound;
      placeKnown = false;
      if (results) *results = {code, 0, 0};
    }
  }
  if (code > eXMLErrorNoXMLTagFound) result = XMLNode();
  if (results) {
    results->error = code;
    if (code != eXMLErrorNone && placeKnown)
      lineAndColumn(text, code == eXMLErrorMissingEndTag ? p.faultIndex : p.index, results);
  }
  return result;
}

XMLNode XMLNode::parseFile(XMLCSTR path, XMLCSTR tag, XMLResults* results) {
  if (results) *results = {eXMLErrorNone, 0, 0};
  auto failWith = [results](XMLError e) {
    if (results) results->error = e;
    return XMLNode();
  };
  if (!path) return failWith(eXMLErrorFileNotFound);
  FILE* f = fopen(QFile::encodeName(toQString(path)).constData(), "rb");
  if (!f) return failWith(eXMLErrorFileNotFound);
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    fclose(f);
    return failWith(eXMLErrorFileNotFound);
  }
  // Read to the end whatever the size said: the file may change under us.
  size_t size = 0, cap = size_t(st.st_size > 0 ? st.st_size : 0) + 4;
  unsigned char* buf = static_cast<unsigned char*>(malloc(cap + 4));
  if (!buf) {
    fclose(f);
    return failWith(eXMLErrorCharConversionError);
  }
  for (;;) {
    if (size == cap) {
      unsigned char* nb = static_cast<unsigned char*>(realloc(buf, cap * 2 + 4));
      if (!nb) {
        free(buf);
        fclose(f);
        return failWith(eXMLErrorCharConversionError);
      }
      buf = nb;
      cap *= 2;
    }
    const size_t got = fread(buf + size, 1, cap - size, f);
    if (got == 0) break;
    size += got;
  }
  const bool readError = ferror(f) != 0;
  fclose(f);
  if (readError) {
    free(buf);
    return failWith(eXMLErrorFileNotFound);
  }
  if (size == 0) {
    free(buf);
    return failWith(eXMLErrorEmpty);
  }
  memset(buf + size, 0, 4);
  if (size > size_t(INT_MAX)) {
    free(buf);
    return failWith(eXMLErrorCharConversionError);
  }

  XMLSTR text = nullptr;
  if (options().detectUtf16Files) {
    if (!looksLikeUtf16(buf, size)) {
      if (size >= 3 && buf[0] == 0xEF && buf[1] == 0xBB && buf[2] == 0xBF) {
        const QString s = QString::fromUtf8(reinterpret_cast<const char*>(buf + 3), int(size - 3));
        text = stringDup(reinterpret_cast<XMLCSTR>(s.utf16()), s.size());
      } else {
        text = decodeCodePage(ansiCodePageDecoderName(), buf, size);
      }
    } else if (buf[0] == 0xFE && buf[1] == 0xFF) {
      text = copyUtf16(buf + 2, size - 2, true);
    } else {
      const size_t skip = ((buf[0] == 0xFF && buf[1] == 0xFE) || (buf[0] == 0xEF && buf[1] == 0xFF)) ? 2 : 0;
      text = copyUtf16(buf + skip, size - skip, false);
    }
  } else {
    size_t skip = 0;
    if (size >= 2 && ((buf[0] == 0xFF && buf[1] == 0xFE) || (buf[0] == 0xEF && buf[1] == 0xFF))) skip = 2;
    else if (size >= 3 && buf[0] == 0xEF && buf[1] == 0xBB && buf[2] == 0xBF) skip = 3;
    text = copyUtf16(buf + skip, size - skip, false);
  }
  free(buf);
  if (!text) return failWith(eXMLErrorCharConversionError);
  XMLNode n = parseString(text, tag, results);
  free(text);
  return n;
}

XMLNode XMLNode::openFileHelper(XMLCSTR path, XMLCSTR tag) {
  XMLResults r;
  XMLNode n = parseFile(path, tag, &r);
  if (r.error == eXMLErrorNone) return n;
  const bool tagMissing = r.error == eXMLErrorFirstTagNotFound;
  QString message = QStringLiteral("XML Parsing error inside file '%1'.\n%2\nAt line %3, column %4.\n")
                        .arg(toQString(path), toQString(getError(r.error)))
                        .arg(r.line)
                        .arg(r.column);
  if (tagMissing)
    message += QStringLiteral("First Tag should be '") + toQString(tag) + QStringLiteral("'.\n");
  message.truncate(2000);
  // No message boxes here: the reason goes to stderr under the box's title.
  const QByteArray out = QByteArrayLiteral("XML Parsing error\n") + message.toUtf8();
  fwrite(out.constData(), 1, size_t(out.size()), stderr);
  fflush(stderr);
  ProcessExit::exitProcess(255);
}

XMLCSTR XMLNode::getError(XMLError code) {
  switch (code) {
    case eXMLErrorNone: return u"No error";
    case eXMLErrorMissingEndTag: return u"Warning: Unmatched end tag";
    case eXMLErrorNoXMLTagFound: return u"Warning: No XML tag found";
    case eXMLErrorEmpty: return u"Error: No XML data";
    case eXMLErrorMissingTagName: return u"Error: Missing start tag name";
    case eXMLErrorMissingEndTagName: return u"Error: Missing end tag name";
    case eXMLErrorUnmatchedEndTag: return u"Error: Unmatched end tag";
    case eXMLErrorUnmatchedEndClearTag: return u"Error: Unmatched clear tag end";
    case eXMLErrorUnexpectedToken: return u"Error: Unexpected token found";
    case eXMLErrorNoElements: return u"Error: No elements found";
    case eXMLErrorFileNotFound: return u"Error: File not found";
    case eXMLErrorFirstTagNotFound: return u"Error: First Tag not found";
    case eXMLErrorUnknownCharacterEntity: return u"Error: Unknown character entity";
    case eXMLErrorCharacterCodeAbove255:
      return u"Error: Character code above 255 is forbidden in MultiByte char mode.";
    case eXMLErrorCharConversionError:
      return u"Error: unable to convert between WideChar and MultiByte chars";
    case eXMLErrorCannotOpenWriteFile: return u"Error: unable to open file for writing";
    case eXMLErrorCannotWriteFile: return u"Error: cannot write into file";
    case eXMLErrorBase64DataSizeIsNotMultipleOf4:
      return u"Warning: Base64-string length is not a multiple of 4";
    case eXMLErrorBase64DecodeIllegalCharacter:
      return u"Error: Base64-string contains an illegal character";
    case eXMLErrorBase64DecodeTruncatedData: return u"Warning: Base64-string is truncated";
    case eXMLErrorBase64DecodeBufferTooSmall:
      return u"Error: Base64 decode output buffer is too small";
  }
  return u"Unknown";
}

char XMLNode::setGlobalOptions(XMLCharEncoding charEncoding8Bit, char detectUtf16Files,
                               char trimWhiteSpace, char joinTextsAcrossComments) {
  Options& o = options();
  if (charEncoding8Bit != 0) o.charEncoding8Bit = charEncoding8Bit;
  o.detectUtf16Files = detectUtf16Files;
  o.trimWhiteSpace = trimWhiteSpace;
  o.joinTextsAcrossComments = joinTextsAcrossComments;
  return 0;
}
