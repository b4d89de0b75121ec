/*
 * Builds a node tree from the reader's events, with records, names and texts all placed in one
 * arena. parse keeps an explicit stack of open elements; their children, texts and order entries
 * wait on shared stacks until close copies them into arrays of exact size. Errors in the markup
 * are recorded, the first one winning, and building goes on where it can, so a partial tree may
 * come back together with an error. The arena belongs to the builder: release, and thus the next
 * parse, frees the records of the previous tree.
 */
#include "fileaccess/XMLTreeBuilder.h"

#include <cstring>
#include <new>
#include <string>

#include "fileaccess/XMLTreeReader.h"
#include "foundation/XMLNodeInternal.h"

namespace {

// Arena records are never released through a handle: their count stays far above what the
// handles of one listing can take away, and the arena frees them all at once.
constexpr int32_t kPinnedCount = 1 << 30;

bool isSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

// Folds ASCII letters only; other letters must match exactly.
char16_t foldAZ(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

bool sameName(const char16_t* a, int lengthA, const std::u16string& b) {
  if (size_t(lengthA) != b.size()) return false;
  for (int i = 0; i < lengthA; ++i)
    if (foldAZ(a[i]) != foldAZ(b[size_t(i)])) return false;
  return true;
}

// Compares a counted name with a zero-terminated one. A null b matches nothing, which covers the
// document node, as it has no name.
bool sameName(const char16_t* a, int lengthA, const char16_t* b) {
  if (!b) return false;
  int i = 0;
  for (; i < lengthA; ++i)
    if (!b[i] || foldAZ(a[i]) != foldAZ(b[i])) return false;
  return b[i] == 0;
}

// Narrows the range without touching the characters; text of white space alone ends with length 0.
void trim(const char16_t** text, int* length) {
  while (*length > 0 && isSpace((*text)[0])) {
    ++*text;
    --*length;
  }
  while (*length > 0 && isSpace((*text)[*length - 1])) --*length;
}

}  // namespace

XMLTreeBuilder::XMLTreeBuilder() = default;

XMLTreeBuilder::~XMLTreeBuilder() = default;

void XMLTreeBuilder::setVerbatimElements(const QStringList& names) {
  verbatim_.clear();
  for (const QString& n : names) verbatim_.emplace_back(reinterpret_cast<const char16_t*>(n.utf16()), size_t(n.size()));
}

bool XMLTreeBuilder::isVerbatim(const char16_t* name, int length) const {
  for (const std::u16string& v : verbatim_)
    if (sameName(name, length, v)) return true;
  return false;
}

void XMLTreeBuilder::release() {
  arena_.reset();
  // Swapping with an empty vector gives the memory back, which clear() would not promise.
  std::vector<Data*>().swap(pendingChildren_);
  std::vector<char16_t*>().swap(pendingTexts_);
  std::vector<int32_t>().swap(pendingOrder_);
  std::vector<Open>().swap(open_);
}

// The added terminator means that an empty text still gets a valid pointer, leaving null to signal
// a failed allocation.
char16_t* XMLTreeBuilder::copyText(const char16_t* text, int length) {
  char16_t* t = static_cast<char16_t*>(arena_.allocate((size_t(length) + 1) * sizeof(char16_t)));
  if (!t) return nullptr;
  if (length > 0) std::memcpy(t, text, size_t(length) * sizeof(char16_t));
  t[length] = 0;
  return t;
}

XMLTreeBuilder::Data* XMLTreeBuilder::newNode(const char16_t* name, int nameLength, Data* parent) {
  Data* d = static_cast<Data*>(arena_.allocate(sizeof(Data)));
  if (!d) return nullptr;
  // Zeroing leaves the counts at 0 and the array pointers null until parse and close fill them.
  std::memset(static_cast<void*>(d), 0, sizeof(Data));
  if (name) {
    d->name = copyText(name, nameLength);
    if (!d->name) return nullptr;
  }
  d->parent = parent;
  d->refCount = kPinnedCount;
  return d;
}

// Moves one element's waiting entries into arena arrays. It must be the innermost open one,
// because everything from its bases to the ends of the stacks is taken as its own: with childBase
// 3 and five pending children, the last two are its children.
bool XMLTreeBuilder::close(const Open& open) {
  Data* d = open.node;
  const size_t nChild = pendingChildren_.size() - open.childBase;
  const size_t nText = pendingTexts_.size() - open.textBase;
  const size_t nOrder = pendingOrder_.size() - open.orderBase;
  if (nChild > 0) {
    void* memory = arena_.allocate(nChild * sizeof(XMLNode));
    if (!memory) return false;
    XMLNode* children = static_cast<XMLNode*>(memory);
    for (size_t i = 0; i < nChild; ++i) {
      Data* child = pendingChildren_[open.childBase + i];
      ++child->refCount;  // the parent's reference
      new (&children[i]) XMLNode(XMLNodeAccess::adopt(child));
    }
    d->children = children;
  }
  if (nText > 0) {
    XMLSTR* texts = static_cast<XMLSTR*>(arena_.allocate(nText * sizeof(XMLSTR)));
    if (!texts) return false;
    // Only pointers are copied; the characters are already in the arena.
    std::memcpy(texts, pendingTexts_.data() + open.textBase, nText * sizeof(XMLSTR));
    d->texts = texts;
  }
  if (nOrder > 0) {
    int32_t* order = static_cast<int32_t*>(arena_.allocate(nOrder * sizeof(int32_t)));
    if (!order) return false;
    std::memcpy(order, pendingOrder_.data() + open.orderBase, nOrder * sizeof(int32_t));
    d->order = order;
  }
  d->nChild = int32_t(nChild);
  d->nText = int32_t(nText);
  // Cutting back to the bases leaves the enclosing element's entries on top again.
  pendingChildren_.resize(open.childBase);
  pendingTexts_.resize(open.textBase);
  pendingOrder_.resize(open.orderBase);
  return true;
}

void XMLTreeBuilder::record(int code, const XMLTreeReader& reader) {
  if (error_.code != 0) return;
  error_.code = code;
  error_.line = reader.line();
  error_.column = reader.column();
}

// Long because it is one loop over the reader's events that shares the open-element stacks.
XMLNode XMLTreeBuilder::parse(XMLTreeReader& reader, XMLTreeError* error) {
  release();
  error_ = XMLTreeError();
  Data* document = newNode(nullptr, 0, nullptr);
  bool alive = document != nullptr;
  if (!alive) record(XMLPullReader::kOutOfMemory, reader);
  try {
    // The document is the bottom entry, and the event loop never pops it, so open_.back() is valid
    // for each event.
    if (alive) open_.push_back({document, 0, 0, 0, false});
    // Each element's entries wait on the shared stacks until its end tag: an explicit stack
    // instead of recursion, so that deep nesting cannot exhaust the thread's stack.
    while (alive) {
      const int event = reader.nextEvent();
      // This reference holds only until open_.push_back below, which may move the entries.
      Open& top = open_.back();
      if (event == XMLPullReader::kStartTag) {
        Data* node = newNode(reader.name(), reader.nameLength(), top.node);
        if (!node) {
          record(XMLPullReader::kOutOfMemory, reader);
          break;
        }
        const int n = reader.attributeCount();
        if (n > 0) {
          XMLAttribute* attributes = static_cast<XMLAttribute*>(arena_.allocate(size_t(n) * sizeof(XMLAttribute)));
          if (!attributes) {
            record(XMLPullReader::kOutOfMemory, reader);
            break;
          }
          for (int i = 0; i < n; ++i) {
            const char16_t* value = reader.attributeValue(i);
            int length = reader.attributeValueLength(i);
            // Trimming narrows the local pointer and length, so only the trimmed part is copied.
            if (trimAttributeValues_) trim(&value, &length);
            attributes[i].name = copyText(reader.attributeName(i), reader.attributeNameLength(i));
            attributes[i].value = copyText(value, length);
            if (!attributes[i].name || !attributes[i].value) {
              record(XMLPullReader::kOutOfMemory, reader);
              // The break leaves just the attribute loop; alive carries the failure to the outer
              // one.
              alive = false;
              break;
            }
          }
          if (!alive) break;
          node->attributes = attributes;
          node->nAttribute = n;
        }
        const size_t index = pendingChildren_.size() - top.childBase;
        // An order entry packs the position among its own kind with the kind: the third child is
        // stored as 2 * 4 + eNodeChild.
        pendingOrder_.push_back(int32_t(index * 4 + eNodeChild));
        pendingChildren_.push_back(node);
        // The bases are taken after the node itself was pushed, so that it counts as its parent's
        // child and not as its own.
        open_.push_back({node, pendingChildren_.size(), pendingTexts_.size(), pendingOrder_.size(),
                         isVerbatim(reader.name(), reader.nameLength())});
      } else if (event == XMLPullReader::kText) {
        const char16_t* text = reader.text();
        int length = reader.textLength();
        if (!top.verbatim) {
          if (trimTexts_ || skipWhiteSpaceTexts_) {
            const char16_t* t = text;
            int l = length;
            trim(&t, &l);
            // White space is dropped here even if trimming is off. With trimming alone, it is kept
            // as an empty text.
            if (l == 0 && skipWhiteSpaceTexts_) continue;
            if (trimTexts_) {
              text = t;
              length = l;
            }
          }
        }
        // Copied because the reader's pointers last only until the next nextEvent.
        char16_t* copy = copyText(text, length);
        if (!copy) {
          record(XMLPullReader::kOutOfMemory, reader);
          break;
        }
        const size_t index = pendingTexts_.size() - top.textBase;
        pendingOrder_.push_back(int32_t(index * 4 + eNodeText));
        pendingTexts_.push_back(copy);
      } else if (event == XMLPullReader::kClear || event == XMLPullReader::kDeclaration) {
        continue;  // skipped: the listing reads elements and texts only
      } else if (event == XMLPullReader::kEndTag) {
        if (open_.size() == 1) {
          record(kNoElement, reader);  // an end tag with nothing open is dropped
          continue;
        }
        const char16_t* name = reader.name();
        const int length = reader.nameLength();
        bool matched = sameName(name, length, open_.back().node->name);
        if (!matched) record(kUnmatchedEndTag, reader);
        // Close elements until the one the end tag names; at the document it is dropped.
        for (;;) {
          // With a, b and c open, the end tag of a closes c, then b, and then a, where the match
          // stops the loop. The mismatch has been recorded by then, but parsing continues.
          const Open closing = open_.back();
          if (!close(closing)) {
            record(XMLPullReader::kOutOfMemory, reader);
            alive = false;
            break;
          }
          open_.pop_back();
          if (matched || open_.size() == 1) break;
          matched = sameName(name, length, open_.back().node->name);
        }
      } else {
        // End of data or a reader error: everything still open is closed below.
        if (event == XMLPullReader::kError) {
          if (error_.code == 0) {
            error_.code = reader.errorCode();
            error_.line = reader.line();
            error_.column = reader.column();
          }
        } else if (open_.size() > 1) {
          // The data ended while elements were still open.
          record(kUnmatchedEndTag, reader);
        }
        break;
      }
      // Tested after an event that added or closed something; skipped events bypass it with
      // continue. What was built up to the limit is still returned.
      if (overLimit()) {
        record(kMemoryLimit, reader);
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    // The vectors throw when they cannot grow, whereas the arena answers null; both paths end in
    // the same error code.
    record(XMLPullReader::kOutOfMemory, reader);
  }
  // Close what is still open, innermost first, so that the part built so far is a tree.
  bool closed = true;
  while (!open_.empty()) {
    // After one failed close the rest are only popped, as the tree can no longer be completed.
    if (closed && !close(open_.back())) closed = false;
    open_.pop_back();
  }
  if (!closed) {
    record(XMLPullReader::kOutOfMemory, reader);
    if (error) *error = error_;
    release();
    return XMLNode();
  }
  XMLNode result;
  if (document) {
    // A lone top-level element without text beside it is returned itself, cut off from the
    // document node. Otherwise the document node is returned as the parent of all top-level
    // entries.
    if (document->nChild == 1 && document->nText == 0 && unwrapSingleElement_) {
      Data* root = XMLNodeAccess::data(document->children[0]);
      root->parent = nullptr;
      // Counts the reference held by the returned handle, just as close does for a parent's.
      ++root->refCount;
      result = XMLNodeAccess::adopt(root);
    } else if (document->nChild == 0) {
      // Input with text but no element also ends here, with an empty node as the result.
      if (error_.code == 0) record(kNoElement, reader);
    } else {
      ++document->refCount;
      result = XMLNodeAccess::adopt(document);
    }
  }
  if (error) *error = error_;
  return result;
}

XMLNode XMLTreeBuilder::childNamed(const XMLNode& node, const char16_t* name, int* index) {
  if (!name) return XMLNode();
  std::u16string plain;
  for (const char16_t* p = name; *p; ++p) {
    // A backslash escapes only a slash or another backslash: a\/b looks for a/b, while the
    // backslash in a\b stays.
    if (*p == u'\\' && (p[1] == u'\\' || p[1] == u'/')) ++p;
    plain.push_back(*p);
  }
  return node.getChildNode(plain.c_str(), index);
}
