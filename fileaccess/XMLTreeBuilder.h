#pragma once
// Builds a tree of XMLNode records from the events of an XMLTreeReader, in an arena of its
// own, so that a large reply (thousands of elements) costs a few allocations and is released
// in one step.
//
// The tree is read-only: it is read with the XMLNode queries, and its handles must not be
// used after the builder is reset, parses again or is destroyed. Editing an arena node (add,
// update, delete) is not supported. Its records carry the content-order kinds of the document
// model (child 0, text 2); clear sections and declarations are skipped.

#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/XMLNode.h"
#include "foundation/XMLNodeArena.h"

class XMLTreeReader;

// Where a parse went wrong: the code (0 none; the reader's codes, or 1 unmatched or missing
// end tag, 2 no element or misplaced end tag, 18 memory limit passed), line and column.
struct XMLTreeError {
  int code = 0;
  int line = 0;
  int column = 0;
};

class XMLTreeBuilder {
 public:
  enum ErrorCode { kUnmatchedEndTag = 1, kNoElement = 2, kMemoryLimit = 18 };

  // Default options: unwrap a document of exactly one element; skip texts of white space
  // only; trim texts and attribute values; skip clear sections and declarations.
  XMLTreeBuilder();
  ~XMLTreeBuilder();
  XMLTreeBuilder(const XMLTreeBuilder&) = delete;
  XMLTreeBuilder& operator=(const XMLTreeBuilder&) = delete;

  // Elements whose texts are kept exactly as they are (neither trimmed nor skipped when they
  // hold white space only); names compared ignoring the case of A-Z.
  void setVerbatimElements(const QStringList& names);
  // Bytes the arena may take; 0: no limit.
  void setMemoryLimit(size_t bytes) { memoryLimit_ = bytes; }

  // Reads every event of reader and returns the root: the document, or its single element
  // when it holds nothing else; the empty node when it holds no element. A failure keeps
  // what was built before it; error (may be null) receives the code and its place.
  XMLNode parse(XMLTreeReader& reader, XMLTreeError* error);
  // Frees the tree and the working stacks.
  void release();

  // The first child element of node at or after *index (from 0 when index is null) named
  // name ignoring the case of A-Z; in name, "\\" followed by "\\" or "/" stands for that
  // character. *index is advanced past the match. The empty node when there is none.
  static XMLNode childNamed(const XMLNode& node, const char16_t* name, int* index = nullptr);

 private:
  using Data = XMLNode::XMLNodeData;
  struct Open {
    Data* node;
    size_t childBase;
    size_t textBase;
    size_t orderBase;
    bool verbatim;
  };

  Data* newNode(const char16_t* name, int nameLength, Data* parent);
  char16_t* copyText(const char16_t* text, int length);
  // Moves the open element's pending entries into arrays of its own and closes it.
  bool close(const Open& open);
  bool isVerbatim(const char16_t* name, int length) const;
  void record(int code, const XMLTreeReader& reader);
  bool overLimit() const { return memoryLimit_ > 0 && arena_.allocatedBytes() > memoryLimit_; }

  bool unwrapSingleElement_ = true;
  bool skipWhiteSpaceTexts_ = true;
  bool trimTexts_ = true;
  bool trimAttributeValues_ = true;
  bool skipClears_ = true;
  bool skipDeclarations_ = true;
  size_t memoryLimit_ = 0;
  XMLNodeArena arena_;
  XMLTreeError error_;
  std::vector<std::u16string> verbatim_;

  std::vector<Data*> pendingChildren_;
  std::vector<char16_t*> pendingTexts_;
  std::vector<int32_t> pendingOrder_;
  std::vector<Open> open_;
};
