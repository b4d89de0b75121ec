#pragma once
// Shared by the XML model, parser and writer only: direct access to element records and the
// insertion primitives with a chosen growth step. Not for other code.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/XMLNode.h"
#include "foundation/XMLNodeArena.h"

// The memory of one parsed document. Every record of the parse counts in liveRecords until it
// is freed; the last one to go deletes the arenas (a record moved into another document keeps
// its own arenas alive).
struct XMLDocumentArena {
  XMLNodeArena memory;  // records and their arrays
  XMLNodeArena texts;   // names, texts and values: 2-byte units, packed without gaps
  int64_t liveRecords = 0;

  bool holds(const void* piece) const { return memory.contains(piece) || texts.contains(piece); }
};

struct XMLNodeAccess {
  using Data = XMLNode::XMLNodeData;
  static Data* data(const XMLNode& n) { return n.d_; }
  // A handle that takes over one reference the caller already holds.
  static XMLNode adopt(Data* d) { return XMLNode(d); }
  // Drops the handle's reference without releasing: the caller keeps it.
  static Data* release(XMLNode& n) {
    Data* d = n.d_;
    n.d_ = nullptr;
    return d;
  }
};

namespace xmlinternal {

// Short forms of parsed elements, in their document's arenas: a leaf (<name>text</name> or
// <name/>) and a row (an element of leaves only, nothing else). The parent's children array
// holds the address with the lowest bit set (and, for a row, the second one) instead of a
// record. Both begin with the name.
struct CompactLeaf {
  XMLSTR name;
  XMLSTR text;  // null: no text
};
struct CompactRow {
  XMLSTR name;
  int32_t nLeaves;
  int32_t unused;
  CompactLeaf leaves[1];  // nLeaves of them
};
constexpr size_t kCompactRowHeader = offsetof(CompactRow, leaves);

inline bool isCompact(const XMLNode::XMLNodeData* raw) { return (reinterpret_cast<uintptr_t>(raw) & 1) != 0; }
inline bool isCompactRow(const XMLNode::XMLNodeData* raw) { return (reinterpret_cast<uintptr_t>(raw) & 3) == 3; }
inline CompactLeaf* compactLeaf(const XMLNode::XMLNodeData* raw) {
  return reinterpret_cast<CompactLeaf*>(reinterpret_cast<uintptr_t>(raw) & ~uintptr_t(7));
}
inline CompactRow* compactRow(const XMLNode::XMLNodeData* raw) {
  return reinterpret_cast<CompactRow*>(reinterpret_cast<uintptr_t>(raw) & ~uintptr_t(7));
}
inline XMLNode::XMLNodeData* compactEntry(CompactLeaf* leaf) {
  return reinterpret_cast<XMLNode::XMLNodeData*>(reinterpret_cast<uintptr_t>(leaf) | 1);
}
inline XMLNode::XMLNodeData* compactEntry(CompactRow* row) {
  return reinterpret_cast<XMLNode::XMLNodeData*>(reinterpret_cast<uintptr_t>(row) | 3);
}
// Child i of d as it sits in the array: a record or a short form.
inline XMLNode::XMLNodeData* rawChild(const XMLNode::XMLNodeData* d, int32_t i) {
  return XMLNodeAccess::data(d->children[i]);
}
// The name of child i without building its record.
inline XMLCSTR childName(const XMLNode::XMLNodeData* d, int32_t i) {
  XMLNode::XMLNodeData* c = rawChild(d, i);
  return isCompact(c) ? compactLeaf(c)->name : c->name;
}
// The record of child i, built from its short form when it has one; null when the heap refuses.
XMLNode::XMLNodeData* childRecord(const XMLNode::XMLNodeData* d, int32_t i);
// A record view of a leaf's short form, for readers that only look (valid while leaf lives).
void viewOfLeaf(const CompactLeaf* leaf, XMLNode::XMLNodeData* view);
// A record view of a row's short form; entries and order receive its children array and
// order (kept by the caller while the view is used).
void viewOfRow(const CompactRow* row, XMLNode::XMLNodeData* view, std::vector<XMLNode::XMLNodeData*>* entries,
               std::vector<int32_t>* order);

using Data = XMLNode::XMLNodeData;

// Per-kind and order entries stay well below what index * 4 + kind can hold in 32 bits.
constexpr int32_t kMaxEntries = 1 << 28;

// Process-wide options, set by XMLNode::setGlobalOptions.
struct Options {
  XMLCharEncoding charEncoding8Bit = char_encoding_UTF8;
  char detectUtf16Files = 1;
  char trimWhiteSpace = 1;
  char joinTextsAcrossComments = 1;
};
Options& options();

// The clear tags, in table order: CDATA, DOCTYPE, comment, PRE.
constexpr int kClearTagCount = 4;
extern const XMLCSTR kClearOpen[kClearTagCount];
extern const XMLCSTR kClearClose[kClearTagCount];
// Closing tag of a DOCTYPE with an internal subset.
extern const XMLCSTR kDoctypeSubsetClose;

// Compares names ignoring the case of A to Z only; null equals only null.
bool namesEqual(XMLCSTR a, XMLCSTR b);
inline XMLCHAR foldAZ(XMLCHAR c) { return (c >= u'A' && c <= u'Z') ? XMLCHAR(c + 32) : c; }
size_t textLength(XMLCSTR t);
// Malloc copy of n units plus a terminator; null when the heap refuses.
XMLSTR dupSpan(XMLCSTR s, size_t n);

// A new record (name owned) with reference count 0 and no parent; null when the heap refuses.
Data* newRecord(XMLSTR name, char isDeclaration);
// The same in a document's arenas (the name must live there too, or be null).
Data* newArenaRecord(XMLDocumentArena* doc, XMLSTR name, char isDeclaration);
// Frees one piece of d (a text or an array) unless d's arenas hold it.
void freePiece(const Data* d, void* piece);
// Frees a record whose pieces are gone and that nothing refers to.
void freeRecord(Data* d);
// Releases a record that no handle and no parent array holds (its count is 0), with its
// subtree.
void discardRecord(Data* d);

// Insertions with memory increase m (0: exact growth). Each takes ownership of the texts it is
// given and frees them when nothing is added; null means nothing was added.
Data* addChildRecord(Data* d, XMLSTR name, char isDeclaration, int pos, int m);
XMLSTR addTextEntry(Data* d, XMLSTR text, int pos, int m);
XMLClear* addClearEntry(Data* d, XMLSTR value, XMLCSTR openTag, XMLCSTR closeTag, int pos, int m);
XMLAttribute* addAttributeEntry(Data* d, XMLSTR name, XMLSTR value, int m);

// Removes entry index of kind (text or clear) and frees its texts.
void removeText(Data* d, int index);
void removeClear(Data* d, int index);

// Takes the record out of its parent's children and order without touching its count.
void detachFromParent(Data* child);

// Reallocates every array of the record to its exact size.
void shrinkRecord(Data* d);

}  // namespace xmlinternal
