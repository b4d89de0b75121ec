/*
 * Keeps XML elements as reference-counted records and gives them out through one-pointer handles.
 * A record has separate arrays for children, texts, clear entries and attributes, plus an order
 * array with the mixed sequence of the first three; edits must keep arrays, counts and order in
 * step. Simple leaves and rows can lie in a document's arenas as short forms: reading such a child
 * builds a full record, which may turn back once only its parent holds it. Memory comes from the
 * heap, the arenas or a record's tail, so pieces are released through freePiece. Copying and
 * releasing trees use work lists.
 */
#include "foundation/XMLNode.h"

#include <cstdlib>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "foundation/XMLNodeInternal.h"

namespace xmlinternal {

// The two tables are read in parallel: entry i of the second closes entry i of the first. Entry 0,
// the CDATA pair, is also the default that addClearEntry takes for tags left null.
const XMLCSTR kClearOpen[kClearTagCount] = {u"<![CDATA[", u"<!DOCTYPE", u"<!--", u"<PRE>"};
const XMLCSTR kClearClose[kClearTagCount] = {u"]]>", u">", u"-->", u"</PRE>"};
const XMLCSTR kDoctypeSubsetClose = u"]>";

// One set for the whole process, built at the first call. The caller gets a reference, so a change
// made through it is seen by later readers.
Options& options() {
  static Options o;
  return o;
}

size_t textLength(XMLCSTR t) {
  size_t n = 0;
  if (t)
    while (t[n]) ++n;
  return n;
}

XMLSTR dupSpan(XMLCSTR s, size_t n) {
  // Stops before (n + 1) * sizeof(XMLCHAR) could wrap round to a small size. s needs no terminator
  // of its own; the copy gets one and belongs to the caller, who releases it with free.
  if (n >= SIZE_MAX / sizeof(XMLCHAR) - 1) return nullptr;
  XMLSTR r = static_cast<XMLSTR>(malloc((n + 1) * sizeof(XMLCHAR)));
  if (!r) return nullptr;
  memcpy(r, s, n * sizeof(XMLCHAR));
  r[n] = 0;
  return r;
}

bool namesEqual(XMLCSTR a, XMLCSTR b) {
  // Two null names are equal, a null and a text are not. In the loop, texts of different length
  // part at the terminator of the shorter one, so neither is read past its end.
  if (!a || !b) return a == b;
  for (;; ++a, ++b) {
    if (foldAZ(*a) != foldAZ(*b)) return false;
    if (!*a) return true;
  }
}

// Short forms and the arenas live in the padding of the record, which keeps its size.
static_assert(sizeof(XMLNode::XMLNodeData) == 96, "the element record");

namespace {

// A record built from a short form carries, behind itself, the entry of that short form and
// the arrays it was given (a leaf's text and order entry, a row's children and order).
struct Tail {
  Data* origin;  // the short form's entry in the parent's array
  size_t bytes;  // of the whole tail, this header included
};

// The tail begins right behind the record. Only a record with ownMemory has one; for others this
// address belongs to something else, which is why inTail tests the flag first.
Tail* tailOf(const Data* d) {
  return reinterpret_cast<Tail*>(reinterpret_cast<char*>(const_cast<Data*>(d)) + sizeof(Data));
}

// True when piece is one of the arrays kept behind a record built from a short form.
bool inTail(const Data* d, const void* piece) {
  if (!d->ownMemory) return false;
  const char* p = static_cast<const char*>(piece);
  const char* t = reinterpret_cast<const char*>(tailOf(d));
  return p >= t && p < t + tailOf(d)->bytes;
}

// The record is changed: it must not turn back into a short form any more.
void touched(Data* d) {
  d->fromCompact = 0;
  // From here on the record may hold heap memory, so freeOwn has to check its pieces one by one
  // instead of skipping them all.
  if (d->arena) d->heapPieces = 1;
}

// Makes room for one more element in an array of d that holds count elements, growing as the
// memory increase m says. An array in d's arenas moves to the heap (the arena keeps the old
// one until the document goes). False when the heap refuses or the size cannot be
// represented.
bool growFor(Data* d, void** array, int32_t count, int m, size_t elemSize) {
  d->fromCompact = 0;
  if (d->arena && *array) {
    d->heapPieces = 1;
    // An array in the tail or the arenas did not come from malloc, so realloc cannot take it; its
    // entries are copied to a new heap block. An array that moved to the heap earlier goes on to
    // the realloc below.
    if (inTail(d, *array) || d->arena->holds(*array)) {
      const size_t want = size_t(count) + size_t(m > 0 ? m : 0) + 1;
      if (want > (SIZE_MAX / elemSize)) return false;
      void* p = malloc(want * elemSize);
      if (!p) return false;
      memcpy(p, *array, size_t(count) * elemSize);
      *array = p;
      return true;
    }
  } else if (d->arena) {
    d->heapPieces = 1;
  }
  size_t want;
  if (m <= 0) {
    want = size_t(count) + 1;
  } else if (count == 0 || *array == nullptr) {
    want = size_t(count) + size_t(m);
  } else if ((int64_t(count) + 1) % m == 0) {
    // Growth in steps: with m = 4 an empty array gets 4 slots, counts 1 and 2 need nothing, count
    // 3 grows it to 8 and count 7 to 12. This relies on the array having been grown with the same
    // m from the start. The edits of XMLNode pass 0, which makes room for exactly one more each
    // time.
    want = size_t(count) + size_t(m) + 1;
  } else {
    return true;
  }
  if (want > (SIZE_MAX / elemSize)) return false;
  void* p = realloc(*array, want * elemSize);
  if (!p) return false;
  *array = p;
  return true;
}

// Attributes are left out, since order has no entries for them. The sum must match the length of
// order, so the functions that edit order take it before the count of the kind changes.
int32_t orderCount(const Data* d) { return d->nChild + d->nText + d->nClear; }

// Finds the place and index of a new entry of kind in order (the array of that kind must
// already hold room for one more element) and shifts the entries; returns the index the new
// element takes in its own array, or -1 when order could not grow.
int32_t insertInOrder(Data* d, int kind, int32_t count, int pos, int m) {
  const int32_t n = orderCount(d);
  // An order entry is index * 4 + kind, so the low two bits give the kind and a shift by 2 gives
  // the index. The step is m * 3 because order holds entries of three kinds.
  if (!growFor(d, reinterpret_cast<void**>(&d->order), n, m * 3, sizeof(int32_t))) return -1;
  if (pos < 0 || pos >= n) {
    d->order[n] = count * 4 + kind;
    return count;
  }
  // The new element takes the index of the next entry of its kind at or after pos; that entry and
  // the later ones move up by one. In child 0, text 0, child 1, a child put at pos 1 becomes child
  // 1 and the old child 1 becomes child 2: child 0, child 1, text 0, child 2.
  int32_t j = pos;
  while (j < n && (d->order[j] & 3) != kind) ++j;
  int32_t index = count;
  if (j < n) {
    index = d->order[j] >> 2;
    for (int32_t k = j; k < n; ++k)
      if ((d->order[k] & 3) == kind) d->order[k] += 4;
  }
  memmove(d->order + pos + 1, d->order + pos, size_t(n - pos) * sizeof(int32_t));
  d->order[pos] = index * 4 + kind;
  return index;
}

// Removes the order entry of (kind, index) and renumbers the later entries of that kind.
void removeFromOrder(Data* d, int kind, int32_t index) {
  // Must run before the count of the kind drops, because n comes from the counts. Removing text 0
  // from text 0, child 0, text 1 leaves child 0, text 0: the code of the later text falls by 4,
  // which is one index.
  const int32_t n = orderCount(d);
  const int32_t code = index * 4 + kind;
  touched(d);
  int32_t p = 0;
  while (p < n && d->order[p] != code) ++p;
  if (p == n) return;
  memmove(d->order + p, d->order + p + 1, size_t(n - p - 1) * sizeof(int32_t));
  for (int32_t k = p; k < n - 1; ++k)
    if ((d->order[k] & 3) == kind) d->order[k] -= 4;
  if (n == 1) {
    freePiece(d, d->order);
    d->order = nullptr;
  }
}

// Closes the gap by moving bytes, without running destructors or freeing what the removed slot
// pointed to; that is the caller's business. An array that becomes empty is released and set to
// null, so that growFor starts afresh.
template <typename T>
void removeSlot(Data* d, T*& array, int32_t& count, int32_t index) {
  touched(d);
  memmove(static_cast<void*>(array + index), static_cast<const void*>(array + index + 1),
          size_t(count - index - 1) * sizeof(T));
  --count;
  if (count == 0) {
    freePiece(d, static_cast<void*>(array));
    array = nullptr;
  }
}

template <typename T>
void shrinkArray(Data* d, T*& array, int32_t count) {
  if (!array) return;
  if (count == 0) {
    freePiece(d, static_cast<void*>(array));
    array = nullptr;
    return;
  }
  if (inTail(d, array) || (d->arena && d->arena->holds(array))) return;  // exact already
  // A realloc that fails leaves the old block valid, so the array is then simply kept at its
  // larger size.
  if (void* p = realloc(static_cast<void*>(array), size_t(count) * sizeof(T)))
    array = static_cast<T*>(p);
}

// The result may stand for a short form rather than a record, so test isCompact before reading
// fields through it.
Data* childData(const Data* d, int32_t i) { return XMLNodeAccess::data(d->children[i]); }

// A handle on a record (null: the empty node).
XMLNode handleOn(Data* r) {
  if (!r) return XMLNode();
  // adopt takes over a reference without counting it, so the one for the new handle is added here.
  ++r->refCount;
  return XMLNodeAccess::adopt(r);
}

}  // namespace

// Takes over name, which must come from malloc, and frees it when the record cannot be made. The
// reference count starts at 0; the code that attaches the record or wraps it in a handle sets it.
Data* newRecord(XMLSTR name, char isDeclaration) {
  Data* d = static_cast<Data*>(calloc(1, sizeof(Data)));
  if (!d) {
    free(name);
    return nullptr;
  }
  d->name = name;
  d->isDeclaration = isDeclaration ? 1 : 0;
  return d;
}

// Unlike newRecord, this does not free name on failure. freeOwn skips the pieces of an arena
// record until heapPieces is set, so name should lie in the arenas too. Each record counts in
// liveRecords, which keeps the document alive.
Data* newArenaRecord(XMLDocumentArena* doc, XMLSTR name, char isDeclaration) {
  Data* d = static_cast<Data*>(doc->memory.allocate(sizeof(Data), alignof(Data)));
  if (!d) return nullptr;
  memset(static_cast<void*>(d), 0, sizeof(Data));
  d->name = name;
  d->isDeclaration = isDeclaration ? 1 : 0;
  d->arena = doc;
  ++doc->liveRecords;
  return d;
}

// Frees heap memory only: pieces in the tail go with the record, pieces in the arenas with the
// document. Names, texts and arrays of a record must be released through this and not by a plain
// free.
void freePiece(const Data* d, void* piece) {
  if (!piece || inTail(d, piece)) return;
  if (d->arena && d->arena->holds(piece)) return;
  free(piece);
}

void freeRecord(Data* d) {
  // The arena pointer is read first because d may be gone after free. A record inside the arenas
  // has no block of its own to free. The last live record deletes the document, and with it
  // everything the arenas hold.
  XMLDocumentArena* doc = d->arena;
  if (!doc || d->ownMemory) free(d);
  if (doc && --doc->liveRecords == 0) delete doc;
}

// The view only borrows: children and order point into the two vectors, the name into the row. It
// holds while those stay unchanged, and since it counts no references it must not be released or
// wrapped in a handle.
void viewOfRow(const CompactRow* row, Data* view, std::vector<Data*>* entries, std::vector<int32_t>* order) {
  memset(static_cast<void*>(view), 0, sizeof(Data));
  entries->clear();
  order->clear();
  for (int32_t k = 0; k < row->nLeaves; ++k) {
    entries->push_back(compactEntry(const_cast<CompactLeaf*>(&row->leaves[k])));
    order->push_back(k * 4 + eNodeChild);
  }
  static_assert(sizeof(XMLNode) == sizeof(Data*), "a handle is one pointer");
  view->name = row->name;
  view->children = reinterpret_cast<XMLNode*>(entries->data());
  view->order = order->data();
  view->nChild = row->nLeaves;
}

void viewOfLeaf(const CompactLeaf* leaf, Data* view) {
  // Static because the view keeps a pointer to it. The single entry is text 0, whose code 0 * 4 +
  // eNodeText is just eNodeText.
  static const int32_t kTextOrder = eNodeText;
  memset(static_cast<void*>(view), 0, sizeof(Data));
  view->name = leaf->name;
  if (leaf->text) {
    view->texts = const_cast<XMLSTR*>(&leaf->text);
    view->order = const_cast<int32_t*>(&kTextOrder);
    view->nText = 1;
  }
}

Data* childRecord(const Data* parent, int32_t i) {
  Data* raw = childData(parent, i);
  if (!isCompact(raw)) return raw;
  // The parent's slot is replaced by the record built here, so getting a child writes to the
  // parent although it comes in as const. Threads that share a tree need a lock even for reading.
  Data* p = const_cast<Data*>(parent);
  const bool isRow = isCompactRow(raw);
  const CompactRow* row = isRow ? compactRow(raw) : nullptr;
  const CompactLeaf* leaf = isRow ? nullptr : compactLeaf(raw);
  const size_t n = isRow ? size_t(row->nLeaves) : (leaf->text ? 1 : 0);
  // One block holds the record, the header, the pointers and then the order entries, pointers
  // first so that both arrays are aligned. With 8-byte pointers a row of 3 leaves needs 24 + 12
  // bytes behind the header; a leaf without text needs the header alone.
  const size_t bytes = sizeof(Tail) + n * (isRow ? sizeof(XMLNode) : sizeof(XMLSTR)) + n * sizeof(int32_t);
  Data* r = static_cast<Data*>(calloc(1, sizeof(Data) + bytes));
  if (!r) return nullptr;
  Tail* t = tailOf(r);
  t->origin = raw;
  t->bytes = bytes;
  char* at = reinterpret_cast<char*>(t + 1);
  if (isRow) {
    r->name = row->name;
    r->children = reinterpret_cast<XMLNode*>(at);
    r->order = reinterpret_cast<int32_t*>(at + n * sizeof(XMLNode));
    for (size_t k = 0; k < n; ++k) {
      new (&r->children[k]) XMLNode(XMLNodeAccess::adopt(compactEntry(const_cast<CompactLeaf*>(&row->leaves[k]))));
      r->order[k] = int32_t(k) * 4 + eNodeChild;
    }
    r->nChild = int32_t(n);
  } else {
    r->name = leaf->name;
    if (n == 1) {
      r->texts = reinterpret_cast<XMLSTR*>(at);
      r->order = reinterpret_cast<int32_t*>(at + sizeof(XMLSTR));
      r->texts[0] = leaf->text;
      r->order[0] = eNodeText;
      r->nText = 1;
    }
  }
  r->parent = p;
  r->refCount = 1;  // the parent's reference
  r->arena = p->arena;
  // Names and texts are shared with the arenas, not copied, so this record has to keep the
  // document alive although its own memory is on the heap.
  ++r->arena->liveRecords;
  r->ownMemory = 1;
  r->fromCompact = 1;
  r->slotHint = i;
  // Placement new overwrites the slot without dropping a reference: a short form has no count.
  new (&p->children[i]) XMLNode(XMLNodeAccess::adopt(r));
  return r;
}

Data* addChildRecord(Data* d, XMLSTR name, char isDeclaration, int pos, int m) {
  if (!d || !name || d->nChild >= kMaxEntries) {
    free(name);
    return nullptr;
  }
  Data* c = newRecord(name, isDeclaration);
  if (!c) return nullptr;
  int32_t index = -1;
  // Both arrays get their room before an entry is moved, so a failure leaves the parent's contents
  // as they were and only the new record has to go. The children array must have its room before
  // insertInOrder runs, as nothing can fail after that.
  if (growFor(d, reinterpret_cast<void**>(&d->children), d->nChild, m, sizeof(XMLNode)))
    index = insertInOrder(d, eNodeChild, d->nChild, pos, m);
  if (index < 0) {
    free(c->name);
    free(c);
    return nullptr;
  }
  memmove(static_cast<void*>(d->children + index + 1), static_cast<const void*>(d->children + index),
          size_t(d->nChild - index) * sizeof(XMLNode));
  c->parent = d;
  c->refCount = 1;  // the parent's reference
  new (&d->children[index]) XMLNode(XMLNodeAccess::adopt(c));
  ++d->nChild;
  return c;
}

XMLSTR addTextEntry(Data* d, XMLSTR text, int pos, int m) {
  if (!d || !text || d->nText >= kMaxEntries) {
    free(text);
    return nullptr;
  }
  int32_t index = -1;
  if (growFor(d, reinterpret_cast<void**>(&d->texts), d->nText, m, sizeof(XMLSTR)))
    index = insertInOrder(d, eNodeText, d->nText, pos, m);
  if (index < 0) {
    free(text);
    return nullptr;
  }
  memmove(d->texts + index + 1, d->texts + index, size_t(d->nText - index) * sizeof(XMLSTR));
  d->texts[index] = text;
  ++d->nText;
  return text;
}

XMLClear* addClearEntry(Data* d, XMLSTR value, XMLCSTR openTag, XMLCSTR closeTag, int pos, int m) {
  if (!d || !value || d->nClear >= kMaxEntries) {
    free(value);
    return nullptr;
  }
  int32_t index = -1;
  if (growFor(d, reinterpret_cast<void**>(&d->clears), d->nClear, m, sizeof(XMLClear)))
    index = insertInOrder(d, eNodeClear, d->nClear, pos, m);
  if (index < 0) {
    free(value);
    return nullptr;
  }
  memmove(d->clears + index + 1, d->clears + index, size_t(d->nClear - index) * sizeof(XMLClear));
  XMLClear& c = d->clears[index];
  c.value = value;
  // The tags are kept as pointers, not copied, so a caller's own tags must outlive the record and
  // the copies made of it.
  c.openTag = openTag ? openTag : kClearOpen[0];
  c.closeTag = closeTag ? closeTag : kClearClose[0];
  ++d->nClear;
  return &c;
}

// Appends without looking for an attribute of the same name, and takes over both texts even when
// it fails. The returned pointer holds only until the attribute array next grows or shrinks.
XMLAttribute* addAttributeEntry(Data* d, XMLSTR name, XMLSTR value, int m) {
  if (!d || !name || d->nAttribute >= kMaxEntries ||
      !growFor(d, reinterpret_cast<void**>(&d->attributes), d->nAttribute, m, sizeof(XMLAttribute))) {
    free(name);
    free(value);
    return nullptr;
  }
  XMLAttribute& a = d->attributes[d->nAttribute++];
  a.name = name;
  a.value = value;
  return &a;
}

// The steps cannot be swapped: the text is freed while its slot still exists, and order is
// corrected while nText still counts the text. removeClear keeps the same sequence.
void removeText(Data* d, int index) {
  freePiece(d, d->texts[index]);
  removeFromOrder(d, eNodeText, index);
  removeSlot(d, d->texts, d->nText, index);
}

void removeClear(Data* d, int index) {
  freePiece(d, d->clears[index].value);
  removeFromOrder(d, eNodeClear, index);
  removeSlot(d, d->clears, d->nClear, index);
}

// The parent's reference passes to the caller, who must reuse it, as addChild does, or take it off
// the count, as deleteNodeContent does.
void detachFromParent(Data* child) {
  Data* p = child->parent;
  if (!p) return;
  child->parent = nullptr;
  child->fromCompact = 0;
  for (int32_t i = 0; i < p->nChild; ++i) {
    if (childData(p, i) != child) continue;
    removeFromOrder(p, eNodeChild, i);
    // The handle in the array is dropped without its destructor: the caller keeps the count.
    removeSlot(p, p->children, p->nChild, i);
    return;
  }
}

// Gives back the spare slots that growth in steps leaves behind; counts and contents do not
// change.
void shrinkRecord(Data* d) {
  shrinkArray(d, d->children, d->nChild);
  shrinkArray(d, d->texts, d->nText);
  shrinkArray(d, d->clears, d->nClear);
  shrinkArray(d, d->attributes, d->nAttribute);
  shrinkArray(d, d->order, orderCount(d));
}

}  // namespace xmlinternal

using namespace xmlinternal;

namespace {

// Handed out by pointer when nothing was added; refilled on each use so that a caller that
// wrote into one cannot change what the next caller sees.
thread_local XMLAttribute emptyAttributeValue = {nullptr, nullptr};
thread_local XMLClear emptyClearValue = {nullptr, nullptr, nullptr};

XMLAttribute* emptyAttribute() {
  emptyAttributeValue = {nullptr, nullptr};
  return &emptyAttributeValue;
}

XMLClear* emptyClear() {
  emptyClearValue = {nullptr, nullptr, nullptr};
  return &emptyClearValue;
}

// Frees what the record itself holds (texts, attributes, arrays, name) and leaves it nameless
// and empty; its children are the caller's business.
void freeOwn(Data* d) {
  // A parsed record that no edit touched holds only pieces of its arenas.
  if (!d->arena || d->heapPieces) {
    freePiece(d, d->children);
    for (int32_t i = 0; i < d->nText; ++i) freePiece(d, d->texts[i]);
    freePiece(d, d->texts);
    for (int32_t i = 0; i < d->nClear; ++i) freePiece(d, d->clears[i].value);
    freePiece(d, d->clears);
    for (int32_t i = 0; i < d->nAttribute; ++i) {
      freePiece(d, d->attributes[i].name);
      freePiece(d, d->attributes[i].value);
    }
    freePiece(d, d->attributes);
    freePiece(d, d->order);
    freePiece(d, d->name);
  }
  // The fields are cleared because the record may live on: after a forced emptying, handles
  // elsewhere still point to it and must find a nameless element without contents.
  d->name = nullptr;
  d->children = nullptr;
  d->texts = nullptr;
  d->clears = nullptr;
  d->attributes = nullptr;
  d->order = nullptr;
  d->nChild = d->nText = d->nClear = d->nAttribute = 0;
  d->isDeclaration = 0;
  d->fromCompact = 0;
}

// Empties root and walks its subtree with a work list rather than recursion, so that however
// deep a tree was built, releasing it cannot exhaust the stack. Each child loses its parent's
// reference; forced, every descendant is emptied whatever handles still hold it, otherwise
// only those that nothing holds any more are freed (the others become top records). Records
// below root are freed when their count reaches 0; root itself is left to the caller.
void emptyTree(Data* root, bool force) {
  std::vector<Data*> work{root};
  while (!work.empty()) {
    Data* d = work.back();
    work.pop_back();
    for (int32_t i = 0; i < d->nChild; ++i) {
      Data* c = XMLNodeAccess::data(d->children[i]);
      if (isCompact(c)) continue;  // lives in the arenas, with the document
      c->parent = nullptr;
      --c->refCount;
      if (force || c->refCount == 0) work.push_back(c);
    }
    // Comes after the loop because it frees the array of children that the loop reads.
    freeOwn(d);
    if (d != root && d->refCount == 0) freeRecord(d);
  }
}

// freeRecord must come last: while the tree is emptied, freeOwn still asks the arena which pieces
// it holds, and freeRecord may delete that arena.
void releaseRecord(Data* d) {
  if (d->parent) detachFromParent(d);
  emptyTree(d, false);
  freeRecord(d);
}

// A record built from a short form that only its parent holds any more, unchanged and with
// none of its own children built, becomes that short form again; so may its parent then.
void turnBackIfUnchanged(Data* r) {
  // A count of 1 together with a parent means that the parent's slot is the only holder. A top
  // record with one handle left has no parent and stops here too.
  if (!r->fromCompact || r->refCount != 1 || !r->parent) return;
  for (int32_t k = 0; k < r->nChild; ++k)
    if (!isCompact(childData(r, k))) return;
  Data* p = r->parent;
  // The hint may be out of date after siblings were added or removed, so it is checked against the
  // slot, and the slot is searched for when it fails.
  int32_t i = r->slotHint;
  if (i < 0 || i >= p->nChild || childData(p, i) != r) {
    for (i = 0; i < p->nChild && childData(p, i) != r; ++i) {
    }
    if (i == p->nChild) return;
  }
  // The origin must be read before freeRecord, as it lies in the tail of r. The old handle is
  // overwritten without its destructor, which would drop a reference on a record that is being
  // freed here anyway.
  new (&p->children[i]) XMLNode(XMLNodeAccess::adopt(tailOf(r)->origin));
  freeRecord(r);  // the parent keeps the document alive
  // When the last built leaf of a row turns back, the row may do so as well, provided no handle is
  // left on it. A parent that was not built from a short form stops at the fromCompact test.
  turnBackIfUnchanged(p);
}

// Drops one handle's reference on r.
void dropReference(Data* r) {
  const int32_t left = --r->refCount;
  if (left == 0) {
    releaseRecord(r);
  } else if (left == 1) {
    turnBackIfUnchanged(r);
  }
}

}  // namespace

// Releases the record whatever its reference count says, so no handle may still point to it.
void xmlinternal::discardRecord(Data* d) { releaseRecord(d); }

namespace {

// A copy of what the record itself holds, with room for its children (none attached yet).
Data* copyOwn(const Data* s) {
  Data* n = newRecord(stringDup(s->name), s->isDeclaration);
  if (!n) return nullptr;
  bool ok = true;
  // A count of 0 gives null without marking a failure, so an element without texts, say, is not
  // taken for lack of memory. After the first refusal nothing more is allocated.
  auto alloc = [&ok](size_t count, size_t size) -> void* {
    if (count == 0 || !ok) return nullptr;
    void* p = calloc(count, size);
    if (!p) ok = false;
    return p;
  };
  n->attributes = static_cast<XMLAttribute*>(alloc(size_t(s->nAttribute), sizeof(XMLAttribute)));
  n->texts = static_cast<XMLSTR*>(alloc(size_t(s->nText), sizeof(XMLSTR)));
  n->clears = static_cast<XMLClear*>(alloc(size_t(s->nClear), sizeof(XMLClear)));
  n->children = static_cast<XMLNode*>(alloc(size_t(s->nChild), sizeof(XMLNode)));
  n->order = static_cast<int32_t*>(alloc(size_t(orderCount(s)), sizeof(int32_t)));
  // The counts are still 0 here, so freeOwn releases just the name and the arrays that were
  // obtained.
  if (!ok) {
    freeOwn(n);
    free(n);
    return nullptr;
  }
  for (int32_t i = 0; i < s->nAttribute; ++i) {
    n->attributes[i].name = stringDup(s->attributes[i].name);
    n->attributes[i].value = stringDup(s->attributes[i].value);
    n->nAttribute = i + 1;
  }
  for (int32_t i = 0; i < s->nText; ++i) {
    n->texts[i] = stringDup(s->texts[i]);
    n->nText = i + 1;
  }
  for (int32_t i = 0; i < s->nClear; ++i) {
    n->clears[i] = s->clears[i];
    n->clears[i].value = stringDup(s->clears[i].value);
    n->nClear = i + 1;
  }
  // The whole order is copied, child entries included, while nChild is still 0. The copy becomes
  // consistent only when the caller has attached the children at the same indexes as in the
  // source.
  if (orderCount(s) > 0) memcpy(n->order, s->order, size_t(orderCount(s)) * sizeof(int32_t));
  return n;
}

// A record of the heap, with a record of each leaf, for a row's short form; null when the heap
// refuses.
Data* copyRow(const CompactRow* row) {
  Data* n = newRecord(stringDup(row->name), 0);
  if (!n) return nullptr;
  const size_t count = size_t(row->nLeaves);
  n->children = static_cast<XMLNode*>(calloc(count, sizeof(XMLNode)));
  n->order = static_cast<int32_t*>(calloc(count, sizeof(int32_t)));
  if (!n->children || !n->order) {
    freeOwn(n);
    free(n);
    return nullptr;
  }
  for (size_t k = 0; k < count; ++k) {
    Data view;
    viewOfLeaf(&row->leaves[k], &view);
    Data* c = copyOwn(&view);
    if (!c) {
      releaseRecord(n);
      return nullptr;
    }
    c->parent = n;
    c->refCount = 1;
    new (&n->children[k]) XMLNode(XMLNodeAccess::adopt(c));
    n->order[k] = int32_t(k) * 4 + eNodeChild;
    // Counted only once it is attached, so that releasing n after a failure reaches only the
    // leaves that exist.
    n->nChild = int32_t(k) + 1;
  }
  return n;
}

// Copies a whole subtree with a work list (no recursion); null when the heap refuses.
Data* copyTree(const Data* source) {
  Data* root = copyOwn(source);
  if (!root) return nullptr;
  root->refCount = 1;
  std::vector<std::pair<const Data*, Data*>> work{{source, root}};
  while (!work.empty()) {
    // Taken by value because pop_back destroys the entry.
    const auto [s, n] = work.back();
    work.pop_back();
    for (int32_t i = 0; i < s->nChild; ++i) {
      const Data* sc = XMLNodeAccess::data(s->children[i]);
      Data view;
      const bool leaf = isCompact(sc);
      const bool row = isCompactRow(sc);
      if (row) {
        sc = nullptr;
      } else if (leaf) {
        viewOfLeaf(compactLeaf(sc), &view);
        sc = &view;
      }
      Data* c = row ? copyRow(compactRow(XMLNodeAccess::data(s->children[i]))) : copyOwn(sc);
      if (!c) {
        // The order of n names children it does not have; release looks only at counts.
        releaseRecord(root);
        return nullptr;
      }
      c->parent = n;
      c->refCount = 1;
      new (&n->children[i]) XMLNode(XMLNodeAccess::adopt(c));
      n->nChild = i + 1;
      // leaf is true for both short forms. Their contents are already copied in full, by copyRow
      // or copyOwn, and the view that sc may point to ends with this pass, so they must not get
      // onto the work list.
      if (!leaf) work.push_back({sc, c});
    }
  }
  return root;
}

// Position in order of entry (kind, index); -1 when absent.
int positionOf(const Data* d, int kind, int index) {
  if (!d || index < 0) return -1;
  const int32_t code = index * 4 + kind;
  const int32_t n = orderCount(d);
  for (int32_t p = 0; p < n; ++p)
    if (d->order[p] == code) return p;
  return -1;
}

// Position of entry i of a kind that has count entries: past the end means the last one.
int positionOfIndex(const Data* d, int kind, int32_t count, int i) {
  if (!d || i < 0 || count == 0) return -1;
  if (i >= count) i = count - 1;
  return positionOf(d, kind, i);
}

// Compares addresses, not contents: text has to be the stored pointer, as getText or addText
// returns it. An equal text at another address is not found. Null stands for the first text.
int findTextIndex(const Data* d, XMLCSTR text) {
  if (!d) return -1;
  if (!text) return d->nText > 0 ? 0 : -1;
  for (int32_t i = 0; i < d->nText; ++i)
    if (d->texts[i] == text) return i;
  return -1;
}

// As with texts, the address of the value decides, and null stands for the first entry.
int findClearIndex(const Data* d, XMLCSTR value) {
  if (!d) return -1;
  if (!value) return d->nClear > 0 ? 0 : -1;
  for (int32_t i = 0; i < d->nClear; ++i)
    if (d->clears[i].value == value) return i;
  return -1;
}

int findAttributeIndex(const Data* d, XMLCSTR name) {
  if (!d || !name) return -1;
  for (int32_t i = 0; i < d->nAttribute; ++i)
    if (namesEqual(d->attributes[i].name, name)) return i;
  return -1;
}

}  // namespace

// ---- Free functions ----

XMLSTR stringDup(XMLCSTR text, int len) {
  if (!text) return nullptr;
  // A negative len copies up to the terminator. A len of 0 or more is taken as given, so the text
  // must have at least that many units.
  return dupSpan(text, len < 0 ? textLength(text) : size_t(len));
}

void freeXMLString(XMLSTR text) { free(text); }

// ---- Handles ----

XMLNode::XMLNode() = default;

XMLNode::XMLNode(const XMLNode& other) : d_(other.d_) {
  if (d_) ++d_->refCount;
}

XMLNode& XMLNode::operator=(const XMLNode& other) {
  if (other.d_ == d_) return *this;
  Data* old = d_;
  d_ = other.d_;
  // The new record is counted before the old one is dropped: other may be a handle inside the old
  // tree, and releasing that tree could otherwise free the record being taken.
  if (d_) ++d_->refCount;
  if (old) dropReference(old);
  return *this;
}

XMLNode::~XMLNode() {
  if (d_) dropReference(d_);
}

XMLNode XMLNode::createXMLTopNode(XMLCSTR name, char isDeclaration) {
  return createXMLTopNode_WOSD(stringDup(name), isDeclaration);
}

XMLNode XMLNode::createXMLTopNode_WOSD(XMLSTR name, char isDeclaration) {
  // name is taken over and may be null, which gives a nameless top element, the kind whose
  // children addChild moves one by one.
  Data* d = newRecord(name, isDeclaration);
  if (!d) return XMLNode();
  d->refCount = 1;
  return XMLNode(d);
}

XMLNode XMLNode::emptyNode() { return XMLNode(); }

void XMLNode::deleteNodeContent() {
  if (!d_) return;
  Data* d = d_;
  if (d->parent) {
    detachFromParent(d);
    --d->refCount;  // the parent's reference
  }
  // Forced, so handles held elsewhere on descendants stay usable but see empty elements.
  emptyTree(d, true);
  d_ = nullptr;
  // The count is dropped directly, not through dropReference, because the tree is already emptied.
  // If other handles remain, the record stays as an empty top element.
  if (--d->refCount == 0) freeRecord(d);
}

XMLNode XMLNode::deepCopy() const {
  if (!d_) return XMLNode();
  // The copy lies on the heap with names and texts of its own, so it does not keep the source's
  // document alive, and its root has no parent.
  Data* n = copyTree(d_);
  return n ? XMLNode(n) : XMLNode();
}

XMLCSTR XMLNode::getVersion() { return u"v2.44"; }

XMLCharEncoding XMLNode::guessCharEncoding(const void*, int, char) {
  return XMLCharEncoding(0);
}

// ---- Queries ----

XMLCSTR XMLNode::getName() const { return d_ ? d_->name : nullptr; }
char XMLNode::isDeclaration() const { return d_ ? d_->isDeclaration : 0; }
int XMLNode::nChildNode() const { return d_ ? d_->nChild : 0; }
int XMLNode::nText() const { return d_ ? d_->nText : 0; }
int XMLNode::nClear() const { return d_ ? d_->nClear : 0; }
int XMLNode::nAttribute() const { return d_ ? d_->nAttribute : 0; }
int XMLNode::nElement() const {
  return d_ ? d_->nChild + d_->nText + d_->nClear + d_->nAttribute : 0;
}

int XMLNode::nChildNode(XMLCSTR name) const {
  if (!d_ || !name) return 0;
  int n = 0;
  // Names are compared through childName, and only a child that is handed out goes through
  // childRecord, so counting builds no records here.
  for (int32_t i = 0; i < d_->nChild; ++i)
    if (namesEqual(childName(d_, i), name)) ++n;
  return n;
}

XMLNode XMLNode::getChildNode(int i) const {
  if (!d_ || i < 0 || i >= d_->nChild) return XMLNode();
  return handleOn(childRecord(d_, i));
}

XMLNode XMLNode::getChildNode(XMLCSTR name, int* i) const {
  if (!d_ || !name) return XMLNode();
  // *i is a cursor: the search starts there and leaves it one past the match. With children a, b,
  // a and *i = 0, asking for a gives child 0 and sets 1, then child 2 and sets 3, then the empty
  // node with *i unchanged. A negative start counts as 0.
  for (int32_t k = i ? (*i < 0 ? 0 : *i) : 0; k < d_->nChild; ++k) {
    if (namesEqual(childName(d_, k), name)) {
      if (i) *i = k + 1;
      return handleOn(childRecord(d_, k));
    }
  }
  return XMLNode();
}

XMLNode XMLNode::getChildNode(XMLCSTR name, int j) const {
  if (!d_ || !name) return XMLNode();
  // A negative j asks for the last child of that name. Otherwise j counts the matches from 0, and
  // running out of them gives the empty node.
  if (j < 0) {
    for (int32_t k = d_->nChild - 1; k >= 0; --k)
      if (namesEqual(childName(d_, k), name)) return handleOn(childRecord(d_, k));
    return XMLNode();
  }
  for (int32_t k = 0; k < d_->nChild; ++k) {
    if (!namesEqual(childName(d_, k), name)) continue;
    if (j-- == 0) return handleOn(childRecord(d_, k));
  }
  return XMLNode();
}

XMLNode XMLNode::getChildNodeWithAttribute(XMLCSTR name, XMLCSTR attName, XMLCSTR attValue,
                                           int* i) const {
  if (!d_ || !name || !attName) return XMLNode();
  for (int32_t k = i ? (*i < 0 ? 0 : *i) : 0; k < d_->nChild; ++k) {
    const Data* c = XMLNodeAccess::data(d_->children[k]);
    if (isCompact(c)) continue;  // a short form has no attributes
    if (!namesEqual(c->name, name)) continue;
    // Only the first attribute of this name is looked at. Its value is compared by namesEqual, so
    // with the same folding as names; a null attValue accepts whatever value is there.
    const int a = findAttributeIndex(c, attName);
    if (a < 0) continue;
    if (attValue) {
      XMLCSTR v = c->attributes[a].value;
      if (!v || !namesEqual(v, attValue)) continue;
    }
    if (i) *i = k + 1;
    return handleOn(childRecord(d_, k));
  }
  return XMLNode();
}

// Goes down one segment at a time and takes the first child of each name: "a/b" with separator '/'
// finds b inside a. With createMissing, absent elements are appended, and those already made
// remain if a later one fails. A path that ends in the separator asks for a last child with an
// empty name.
XMLNode XMLNode::getChildNodeByPath(XMLCSTR path, char createMissing, XMLCHAR separator) {
  if (!d_) return XMLNode();
  if (!path || !*path) return *this;
  XMLNode cur = *this;
  XMLCSTR seg = path;
  for (;;) {
    XMLCSTR end = seg;
    while (*end && *end != separator) ++end;
    // name is owned here: it is freed when the child exists and handed to addChild_WOSD when it
    // does not, which takes it over even on failure.
    XMLSTR name = stringDup(seg, int(end - seg));
    if (!name) return XMLNode();
    XMLNode next = cur.getChildNode(name, static_cast<int*>(nullptr));
    if (next.isEmpty()) {
      if (!createMissing) {
        free(name);
        return XMLNode();
      }
      next = cur.addChild_WOSD(name, 0, -1);
      if (next.isEmpty()) return XMLNode();
    } else {
      free(name);
    }
    cur = next;
    if (!*end) return cur;
    seg = end + 1;
  }
}

XMLNode XMLNode::getChildNodeByPathNonConst(XMLSTR path, char createMissing, XMLCHAR separator) {
  return getChildNodeByPath(path, createMissing, separator);
}

XMLNode XMLNode::getParentNode() const {
  if (!d_ || !d_->parent) return XMLNode();
  Data* p = d_->parent;
  ++p->refCount;
  return XMLNode(p);
}

XMLCSTR XMLNode::getText(int i) const {
  if (!d_ || i < 0 || i >= d_->nText) return nullptr;
  // The pointer is the record's own text. It holds until that text is updated or deleted or the
  // record is released. The structs that getClear and getAttribute return are copies, but their
  // pointers follow the same rule.
  return d_->texts[i];
}

XMLClear XMLNode::getClear(int i) const {
  if (!d_ || i < 0 || i >= d_->nClear) return XMLClear{nullptr, nullptr, nullptr};
  return d_->clears[i];
}

XMLAttribute XMLNode::getAttribute(int i) const {
  if (!d_ || i < 0 || i >= d_->nAttribute) return XMLAttribute{nullptr, nullptr};
  return d_->attributes[i];
}

XMLCSTR XMLNode::getAttributeName(int i) const {
  if (!d_ || i < 0 || i >= d_->nAttribute) return nullptr;
  return d_->attributes[i].name;
}

XMLCSTR XMLNode::getAttributeValue(int i) const {
  if (!d_ || i < 0 || i >= d_->nAttribute) return nullptr;
  return d_->attributes[i].value;
}

namespace {

std::atomic<XMLNode::AttributeProbe*> attributeProbe{nullptr};

inline void probeAsked(const XMLNode& node, XMLCSTR name) {
  // The pointer is loaded once, so the null test and the call use the same probe.
  if (XMLNode::AttributeProbe* p = attributeProbe.load(std::memory_order_relaxed)) p->asked(node, name);
}

}  // namespace

// The probe is not owned and must live for as long as it can still be asked. The former one is
// returned so that the caller can put it back.
XMLNode::AttributeProbe* XMLNode::setAttributeProbe(AttributeProbe* probe) { return attributeProbe.exchange(probe); }

XMLCSTR XMLNode::getAttribute(XMLCSTR name, int* i) const {
  // Comes before the tests, so requests on an empty node or with a null name reach the probe too.
  // Reading an attribute by index does not.
  probeAsked(*this, name);
  if (!d_ || !name) return nullptr;
  for (int32_t k = i ? (*i < 0 ? 0 : *i) : 0; k < d_->nAttribute; ++k) {
    if (namesEqual(d_->attributes[k].name, name)) {
      if (i) *i = k + 1;
      // A null result can also mean an attribute stored with a null value; isAttributeSet tells
      // this from a missing one.
      return d_->attributes[k].value;
    }
  }
  return nullptr;
}

XMLCSTR XMLNode::getAttribute(XMLCSTR name, int j) const {
  probeAsked(*this, name);
  // A negative j gives null here, while in getChildNode it asks for the last match.
  if (!d_ || !name || j < 0) return nullptr;
  for (int32_t k = 0; k < d_->nAttribute; ++k) {
    if (!namesEqual(d_->attributes[k].name, name)) continue;
    if (j-- == 0) return d_->attributes[k].value;
  }
  return nullptr;
}

char XMLNode::isAttributeSet(XMLCSTR name) const {
  probeAsked(*this, name);
  return findAttributeIndex(d_, name) >= 0 ? 1 : 0;
}

int XMLNode::positionOfText(int i) const {
  return positionOfIndex(d_, eNodeText, d_ ? d_->nText : 0, i);
}
int XMLNode::positionOfText(XMLCSTR text) const {
  const int i = findTextIndex(d_, text);
  return i < 0 ? -1 : positionOf(d_, eNodeText, i);
}
int XMLNode::positionOfClear(int i) const {
  return positionOfIndex(d_, eNodeClear, d_ ? d_->nClear : 0, i);
}
int XMLNode::positionOfClear(XMLCSTR value) const {
  const int i = findClearIndex(d_, value);
  return i < 0 ? -1 : positionOf(d_, eNodeClear, i);
}
int XMLNode::positionOfClear(XMLClear* clear) const {
  // Only the value pointer of the struct is used, and a null clear asks for the first entry.
  return positionOfClear(clear ? XMLCSTR(clear->value) : XMLCSTR(nullptr));
}
int XMLNode::positionOfChildNode(int i) const {
  return positionOfIndex(d_, eNodeChild, d_ ? d_->nChild : 0, i);
}
int XMLNode::positionOfChildNode(XMLNode x) const {
  if (!d_ || !x.d_) return -1;
  // Compares records. A child that began as a short form is found too, because childRecord put its
  // record into the slot and the handle x keeps it from turning back.
  for (int32_t k = 0; k < d_->nChild; ++k)
    if (XMLNodeAccess::data(d_->children[k]) == x.d_) return positionOf(d_, eNodeChild, k);
  return -1;
}
int XMLNode::positionOfChildNode(XMLCSTR name, int count) const {
  // Without a name, count is a plain child index, and one past the end means the last child. With
  // a name it counts the matches from 0, and running out of them gives -1.
  if (!name) return positionOfChildNode(count);
  if (!d_ || count < 0) return -1;
  for (int32_t k = 0; k < d_->nChild; ++k) {
    if (!namesEqual(childName(d_, k), name)) continue;
    if (count-- == 0) return positionOf(d_, eNodeChild, k);
  }
  return -1;
}

XMLNodeContents XMLNode::enumContents(int i) const {
  XMLNodeContents c;
  c.kind = eNodeNULL;
  c.attribute = XMLAttribute{nullptr, nullptr};
  c.text = nullptr;
  c.clear = XMLClear{nullptr, nullptr, nullptr};
  if (!d_ || i < 0) return c;
  // Attributes come first, then the mixed contents as order lists them. With 2 attributes, i = 3
  // reads order[1]. An i out of range leaves the kind at eNodeNULL.
  if (i < d_->nAttribute) {
    c.kind = eNodeAttribute;
    c.attribute = d_->attributes[i];
    return c;
  }
  i -= d_->nAttribute;
  if (i >= orderCount(d_)) return c;
  const int32_t e = d_->order[i];
  const int32_t index = e >> 2;
  c.kind = XMLElementType(e & 3);
  switch (c.kind) {
    case eNodeChild: c.child = handleOn(childRecord(d_, index)); break;
    case eNodeText: c.text = d_->texts[index]; break;
    case eNodeClear: c.clear = d_->clears[index]; break;
    default: break;
  }
  return c;
}

// ---- Edits ----

XMLNode XMLNode::addChild(XMLCSTR name, char isDeclaration, int pos) {
  if (!d_ || !name) return XMLNode();
  return addChild_WOSD(stringDup(name), isDeclaration, pos);
}

XMLNode XMLNode::addChild_WOSD(XMLSTR name, char isDeclaration, int pos) {
  Data* c = addChildRecord(d_, name, isDeclaration, pos, 0);
  if (!c) return XMLNode();
  // The record starts with the parent's reference; this second one is for the returned handle.
  ++c->refCount;
  return XMLNode(c);
}

XMLNode XMLNode::addChild(XMLNode child, int pos) {
  Data* c = child.d_;
  if (!d_ || !c) return child;
  // An element cannot become part of its own subtree.
  for (const Data* a = d_; a; a = a->parent)
    if (a == c) return child;
  if (!c->name) {
    // A parse's nameless top record hands over its children in turn.
    int p = pos;
    // Each addChild takes child 0 away, so the next child moves into its place. If the count does
    // not drop, the move failed and the loop ends instead of repeating it. p advances with the
    // children to keep their sequence.
    while (c->nChild > 0) {
      XMLNode moved = handleOn(childRecord(c, 0));
      if (moved.isEmpty()) break;
      const int before = c->nChild;
      addChild(moved, p);
      if (c->nChild == before) break;
      if (p >= 0) ++p;
    }
    return child;
  }
  // Tested before detaching, so that a full element leaves the child where it was. pos is counted
  // after detaching: moving a to pos 1 within a, b, c gives b, a, c.
  if (d_->nChild >= kMaxEntries) return child;
  // Detach first: when the old parent is this element, detaching may free its array.
  if (c->parent) {
    detachFromParent(c);  // the old parent's reference becomes ours
  } else {
    ++c->refCount;
  }
  const int32_t index =
      growFor(d_, reinterpret_cast<void**>(&d_->children), d_->nChild, 0, sizeof(XMLNode))
          ? insertInOrder(d_, eNodeChild, d_->nChild, pos, 0)
          : -1;
  if (index < 0) {
    --c->refCount;  // left a top record, held by `child`
    return child;
  }
  memmove(static_cast<void*>(d_->children + index + 1), static_cast<const void*>(d_->children + index),
          size_t(d_->nChild - index) * sizeof(XMLNode));
  // This constructor adds no reference; the one secured above now belongs to the slot.
  new (&d_->children[index]) XMLNode(c);
  c->parent = d_;
  ++d_->nChild;
  return child;
}

XMLAttribute* XMLNode::addAttribute(XMLCSTR name, XMLCSTR value) {
  // The caller gets a pointer even on failure. It is then the thread's spare attribute, and what
  // is written there reaches no element.
  if (!d_ || !name) return emptyAttribute();
  return addAttribute_WOSD(stringDup(name), stringDup(value));
}

XMLAttribute* XMLNode::addAttribute_WOSD(XMLSTR name, XMLSTR value) {
  XMLAttribute* a = addAttributeEntry(d_, name, value, 0);
  return a ? a : emptyAttribute();
}

XMLCSTR XMLNode::addText(XMLCSTR text, int pos) {
  if (!d_ || !text) return nullptr;
  // Returns the stored copy, not the argument. updateText, deleteText and positionOfText need this
  // pointer to find the text again.
  return addText_WOSD(stringDup(text), pos);
}

XMLCSTR XMLNode::addText_WOSD(XMLSTR text, int pos) { return addTextEntry(d_, text, pos, 0); }

XMLClear* XMLNode::addClear(XMLCSTR value, XMLCSTR openTag, XMLCSTR closeTag, int pos) {
  if (!d_ || !value) return emptyClear();
  return addClear_WOSD(stringDup(value), openTag, closeTag, pos);
}

XMLClear* XMLNode::addClear_WOSD(XMLSTR value, XMLCSTR openTag, XMLCSTR closeTag, int pos) {
  XMLClear* c = addClearEntry(d_, value, openTag, closeTag, pos, 0);
  return c ? c : emptyClear();
}

XMLCSTR XMLNode::updateName(XMLCSTR name) {
  if (!d_) return nullptr;
  return updateName_WOSD(stringDup(name));
}

XMLCSTR XMLNode::updateName_WOSD(XMLSTR name) {
  if (!d_) {
    free(name);
    return nullptr;
  }
  // Compares addresses, so that handing back the stored name does not free it. A null name makes
  // the element nameless.
  if (d_->name != name) {
    freePiece(d_, d_->name);
    d_->name = name;
    touched(d_);
  }
  return name;
}

namespace {

// Replaces attribute i's value, and its name when name is not null (both owned).
XMLAttribute* replaceAttribute(Data* d, int i, XMLSTR value, XMLSTR name) {
  XMLAttribute& a = d->attributes[i];
  // An arena record has to be marked here, or freeOwn would skip the new heap texts and leak them.
  touched(d);
  if (a.value != value) {
    freePiece(d, a.value);
    a.value = value;
  }
  if (name && a.name != name) {
    freePiece(d, a.name);
    a.name = name;
  }
  return &a;
}

}  // namespace

XMLAttribute* XMLNode::updateAttribute(XMLCSTR value, XMLCSTR name, int i) {
  if (!d_) return nullptr;
  return updateAttribute_WOSD(stringDup(value), stringDup(name), i);
}

XMLAttribute* XMLNode::updateAttribute_WOSD(XMLSTR value, XMLSTR name, int i) {
  if (!d_) {
    free(value);
    free(name);
    return nullptr;
  }
  // An index outside the range adds an attribute instead, which needs a name; without one the
  // value is freed and null returned.
  if (i >= 0 && i < d_->nAttribute) return replaceAttribute(d_, i, value, name);
  if (name) return addAttributeEntry(d_, name, value, 0);
  free(value);
  return nullptr;
}

XMLAttribute* XMLNode::updateAttribute(XMLCSTR value, XMLCSTR name, XMLCSTR oldName) {
  if (!d_) return nullptr;
  return updateAttribute_WOSD(stringDup(value), stringDup(name), oldName);
}

XMLAttribute* XMLNode::updateAttribute_WOSD(XMLSTR value, XMLSTR name, XMLCSTR oldName) {
  if (!d_) {
    free(value);
    free(name);
    return nullptr;
  }
  const int i = findAttributeIndex(d_, oldName);
  if (i >= 0) return replaceAttribute(d_, i, value, name);
  // An attribute that is not found is added under name, or under oldName when name is null. With
  // both null, addAttributeEntry frees the value and returns null.
  if (!name) name = stringDup(oldName);
  return addAttributeEntry(d_, name, value, 0);
}

XMLAttribute* XMLNode::updateAttribute(XMLAttribute* newAttribute, XMLAttribute* oldAttribute) {
  if (!d_ || !newAttribute || !oldAttribute) return nullptr;
  // oldAttribute serves only through its name. The new texts are copied before the old ones are
  // freed, so newAttribute may hold pointers taken from this element.
  return updateAttribute(newAttribute->value, newAttribute->name, oldAttribute->name);
}

XMLAttribute* XMLNode::updateAttribute_WOSD(XMLAttribute* newAttribute, XMLAttribute* oldAttribute) {
  if (!newAttribute) return nullptr;
  // Without oldAttribute the new attribute is appended, whereas the copying form returns null. The
  // texts in newAttribute are taken over; the struct stays with the caller.
  if (!oldAttribute) {
    XMLAttribute* a = addAttributeEntry(d_, newAttribute->name, newAttribute->value, 0);
    return a;
  }
  return updateAttribute_WOSD(newAttribute->value, newAttribute->name, oldAttribute->name);
}

XMLCSTR XMLNode::updateText(XMLCSTR text, int i) {
  if (!d_) return nullptr;
  return updateText_WOSD(stringDup(text), i);
}

XMLCSTR XMLNode::updateText_WOSD(XMLSTR text, int i) {
  if (!d_ || !text) {
    free(text);
    return nullptr;
  }
  // An index outside the range appends the text at the end of the contents. A null text has
  // already returned above and leaves the element unchanged.
  if (i >= 0 && i < d_->nText) {
    if (d_->texts[i] != text) {
      freePiece(d_, d_->texts[i]);
      d_->texts[i] = text;
      touched(d_);
    }
    return text;
  }
  return addTextEntry(d_, text, -1, 0);
}

XMLCSTR XMLNode::updateText(XMLCSTR text, XMLCSTR oldText) {
  if (!d_) return nullptr;
  return updateText_WOSD(stringDup(text), oldText);
}

XMLCSTR XMLNode::updateText_WOSD(XMLSTR text, XMLCSTR oldText) {
  // oldText is matched by address, and null replaces the first text. When nothing matches, the new
  // text is appended.
  const int i = findTextIndex(d_, oldText);
  if (i < 0) {
    if (!d_) {
      free(text);
      return nullptr;
    }
    return addTextEntry(d_, text, -1, 0);
  }
  return updateText_WOSD(text, i);
}

XMLClear* XMLNode::updateClear(XMLCSTR value, int i) {
  if (!d_) return nullptr;
  return updateClear_WOSD(stringDup(value), i);
}

XMLClear* XMLNode::updateClear_WOSD(XMLSTR value, int i) {
  if (!d_ || !value) {
    free(value);
    return nullptr;
  }
  // Only the value is replaced; the entry keeps its tags. An index outside the range appends a new
  // entry with the CDATA tags.
  if (i >= 0 && i < d_->nClear) {
    XMLClear& c = d_->clears[i];
    if (c.value != value) {
      freePiece(d_, c.value);
      c.value = value;
      touched(d_);
    }
    return &c;
  }
  return addClearEntry(d_, value, kClearOpen[0], kClearClose[0], -1, 0);
}

XMLClear* XMLNode::updateClear(XMLCSTR value, XMLCSTR oldValue) {
  if (!d_) return nullptr;
  return updateClear_WOSD(stringDup(value), oldValue);
}

XMLClear* XMLNode::updateClear_WOSD(XMLSTR value, XMLCSTR oldValue) {
  const int i = findClearIndex(d_, oldValue);
  if (i < 0) {
    if (!d_) {
      free(value);
      return nullptr;
    }
    return addClearEntry(d_, value, kClearOpen[0], kClearClose[0], -1, 0);
  }
  return updateClear_WOSD(value, i);
}

XMLClear* XMLNode::updateClear(XMLClear* newClear, XMLClear* oldClear) {
  if (!d_ || !newClear || !oldClear) return nullptr;
  return updateClear(newClear->value, oldClear->value);
}

XMLClear* XMLNode::updateClear_WOSD(XMLClear* newClear, XMLClear* oldClear) {
  if (!newClear) return nullptr;
  // A null oldClear adds nothing here, unlike a null oldAttribute in the attribute form; the value
  // was handed over, so it is freed.
  if (!d_ || !oldClear) {
    free(newClear->value);
    return nullptr;
  }
  return updateClear_WOSD(newClear->value, oldClear->value);
}

void XMLNode::deleteAttribute(int i) {
  if (!d_ || i < 0 || i >= d_->nAttribute) return;
  freePiece(d_, d_->attributes[i].name);
  freePiece(d_, d_->attributes[i].value);
  // Attributes have no entry in order, so closing the gap in their array is enough.
  removeSlot(d_, d_->attributes, d_->nAttribute, i);
}

// An unknown name gives -1, which the index form ignores.
void XMLNode::deleteAttribute(XMLCSTR name) { deleteAttribute(findAttributeIndex(d_, name)); }

void XMLNode::deleteAttribute(XMLAttribute* attribute) {
  if (attribute) deleteAttribute(findAttributeIndex(d_, attribute->name));
}

void XMLNode::deleteText(int i) {
  if (!d_ || i < 0 || i >= d_->nText) return;
  removeText(d_, i);
}

// The text is matched by address, and a null pointer removes the first text.
void XMLNode::deleteText(XMLCSTR text) { deleteText(findTextIndex(d_, text)); }

void XMLNode::deleteClear(int i) {
  if (!d_ || i < 0 || i >= d_->nClear) return;
  removeClear(d_, i);
}

void XMLNode::deleteClear(XMLCSTR value) { deleteClear(findClearIndex(d_, value)); }

void XMLNode::deleteClear(XMLClear* clear) {
  // The index is found before anything is freed, so clear may point into this element's own array.
  if (clear) deleteClear(findClearIndex(d_, clear->value));
}

// ---- Meta type ----

int registerXMLNodeMetaType() { return qRegisterMetaType<XMLNode>("XMLNode"); }
