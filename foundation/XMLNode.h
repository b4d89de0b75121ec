#pragma once
// XMLNode: a handle on one element of a parsed or built XML document. Copies share the
// element; reference counts (plain, not atomic) decide when a subtree is freed, so one
// document and every handle on it belong to one thread at a time.
//
// Texts handed to members whose names end in _WOSD must come from malloc: the node owns them
// from then on (and frees them at once when nothing is added). The other members copy their
// texts. Texts returned by queries point into the element and stay valid until that entry is
// changed or the element is freed. Names are compared ignoring the case of A-Z only.
//
// A parsed document takes its records, names, texts and arrays from arenas it owns: a handle
// on any of its elements keeps them alive, and the memory of its deleted or replaced entries
// comes back when the last of its records goes. Edits after the parse use the heap. A parsed
// leaf that holds at most one text and nothing else (a table cell) is kept by its parent in a
// short form; a handle on it gets a record built on demand, which goes again with the last
// handle unless the leaf was changed meanwhile.
//
// Nesting read from text is limited to XMLNode::maxParseDepth levels (deeper input is refused
// with eXMLErrorUnexpectedToken), which keeps every recursive walk of a parsed tree shallow.

#include "foundation/XMLTypes.h"

class XMLNode;
// The memory of one parsed document: its records, texts and arrays (see XMLNodeInternal.h).
struct XMLDocumentArena;

// One entry of an element as returned by XMLNode::enumContents: only the field that matches
// kind is filled.
struct XMLNodeContents;

// Malloc copy of the first len units of text (len -1: up to the terminator) plus a
// terminator; null in, null out.
XMLSTR stringDup(XMLCSTR text, int len = -1);
// Frees a text of the library (those of XMLNode::createXMLString included); null is ignored.
void freeXMLString(XMLSTR text);

// Attribute converters: t may be null; the default answers a null (or, except xmltoa, empty)
// text.
char xmltob(XMLCSTR t, char defaultValue = 0);
int xmltoi(XMLCSTR t, int defaultValue = 0);
long long xmltol(XMLCSTR t, long long defaultValue = 0);
double xmltof(XMLCSTR t, double defaultValue = 0.0);
XMLCSTR xmltoa(XMLCSTR t, XMLCSTR defaultValue = u"");
XMLCHAR xmltoc(XMLCSTR t, XMLCHAR defaultValue = u'\0');

class XMLNode {
 public:
  // The element record behind a handle.
  struct XMLNodeDataTag {
    XMLSTR name;            // owned; null only for the nameless top record of a parse
    int32_t nChild;
    int32_t nText;
    int32_t nClear;
    int32_t nAttribute;
    char isDeclaration;     // 1: written <?name ...?>
    // Set once an edit gave a parsed record a piece from the heap: only then are its pieces
    // looked at one by one when it is freed.
    char heapPieces;
    // 1: a record of a parsed document built on the heap from a short form, which keeps the
    // arrays that form gave it behind itself.
    char ownMemory;
    // 1: built on demand from its parent's short form of a leaf and unchanged since, so that it
    // turns back into that form when only its parent holds it.
    char fromCompact;
    int32_t slotHint;       // its index in the parent's children when it was built
    XMLNodeDataTag* parent;  // not a counted reference
    XMLNode* children;      // each handle holds one reference on its child's record
    XMLSTR* texts;
    XMLClear* clears;
    XMLAttribute* attributes;
    int32_t* order;         // index * 4 + kind for every child, text and clear, in document order
    int32_t refCount;       // handles, plus one while the record sits in a parent's children
    // The arenas of the parse that made the record (it holds them alive), or null for a
    // record of the heap. Pieces of a parsed record may come from either.
    XMLDocumentArena* arena;
  };
  using XMLNodeData = XMLNodeDataTag;

  // Deeper nesting in parsed text is refused (see the file comment).
  static constexpr int maxParseDepth = 1000;

  XMLNode();
  XMLNode(const XMLNode& other);
  XMLNode& operator=(const XMLNode& other);
  ~XMLNode();

  // ---- Documents from and to text ----

  // Parses a text. tag (may be null) selects the element wanted; results (may be null)
  // receives the code and its place. Codes 3 and above give the empty node.
  static XMLNode parseString(XMLCSTR text, XMLCSTR tag = nullptr, XMLResults* results = nullptr);
  // Reads a file (UTF-16 with or without a byte-order mark, UTF-8 with one, else the ANSI code
  // page of the installation) and parses it.
  static XMLNode parseFile(XMLCSTR path, XMLCSTR tag = nullptr, XMLResults* results = nullptr);
  // parseFile; on any code other than 0 it writes the reason to stderr and ends the process
  // with exit code 255.
  static XMLNode openFileHelper(XMLCSTR path, XMLCSTR tag = nullptr);
  // The text of the element and its subtree in a new malloc buffer (free with
  // freeXMLString); *length (when given) gets its length in units. Empty node: null, 0.
  XMLSTR createXMLString(int nFormat = 1, int* length = nullptr) const;
  // Writes FF FE, an XML declaration unless the element brings its own, and the text.
  // Returns 0, eXMLErrorCannotOpenWriteFile or eXMLErrorCannotWriteFile. encoding is ignored.
  XMLError writeToFile(XMLCSTR path, const char* encoding = nullptr, char nFormat = 1) const;
  // The text of a code; "Unknown" for codes the library does not have.
  static XMLCSTR getError(XMLError code);
  // Sets the process-wide options before parsing starts (an encoding of 0 keeps the current
  // one). Returns 0.
  static char setGlobalOptions(XMLCharEncoding charEncoding8Bit = char_encoding_UTF8,
                               char detectUtf16Files = 1, char trimWhiteSpace = 1,
                               char joinTextsAcrossComments = 1);
  // Always 0: the encoding of 8-bit input is not guessed.
  static XMLCharEncoding guessCharEncoding(const void* buffer, int length, char useXMLEncodingAttribute = 1);
  static XMLCSTR getVersion();

  // ---- Handles and lifetime ----

  // A new element without parent (name copied; the _WOSD form takes ownership).
  static XMLNode createXMLTopNode(XMLCSTR name, char isDeclaration = 0);
  static XMLNode createXMLTopNode_WOSD(XMLSTR name, char isDeclaration = 0);
  // The shared empty node.
  static XMLNode emptyNode();
  bool isEmpty() const { return d_ == nullptr; }
  // Removes the element from its parent and empties its whole subtree; other handles on its
  // records then see nameless, empty elements. This handle becomes the empty node.
  void deleteNodeContent();
  // An independent copy of the element and all its descendants, without parent.
  XMLNode deepCopy() const;

  // ---- Queries (the empty node answers null, 0, -1 or the empty node) ----

  XMLCSTR getName() const;
  char isDeclaration() const;
  int nChildNode() const;
  int nChildNode(XMLCSTR name) const;
  int nText() const;
  int nClear() const;
  int nAttribute() const;
  int nElement() const;

  XMLNode getChildNode(int i = 0) const;
  // First child named name at index *i or later (0 when i is null); on success *i := its
  // index + 1.
  XMLNode getChildNode(XMLCSTR name, int* i = nullptr) const;
  // The j-th child (0-based) named name; j < 0: the last one.
  XMLNode getChildNode(XMLCSTR name, int j) const;
  // First child named name, at index *i or later, with an attribute attName whose value is
  // attValue (any value when attValue is null); *i := index + 1 on success.
  XMLNode getChildNodeWithAttribute(XMLCSTR name, XMLCSTR attName, XMLCSTR attValue = nullptr,
                                    int* i = nullptr) const;
  // Follows the path one child name per segment; creates missing children when createMissing.
  XMLNode getChildNodeByPath(XMLCSTR path, char createMissing = 1, XMLCHAR separator = u'/');
  XMLNode getChildNodeByPathNonConst(XMLSTR path, char createMissing = 1, XMLCHAR separator = u'/');
  XMLNode getParentNode() const;

  XMLCSTR getText(int i = 0) const;
  XMLClear getClear(int i = 0) const;
  XMLAttribute getAttribute(int i = 0) const;
  XMLCSTR getAttributeName(int i = 0) const;
  XMLCSTR getAttributeValue(int i = 0) const;
  // Value of the first attribute named name at index *i or later; *i := its index + 1.
  XMLCSTR getAttribute(XMLCSTR name, int* i = nullptr) const;
  // Value of the j-th attribute (0-based) named name.
  XMLCSTR getAttribute(XMLCSTR name, int j) const;
  char isAttributeSet(XMLCSTR name) const;

  // Receives the name of every attribute asked for by name (getAttribute, isAttributeSet) while
  // it is installed: a test's record of what a reader of an element looks at.
  class AttributeProbe {
   public:
    virtual ~AttributeProbe() = default;
    // node is the element asked.
    virtual void asked(const XMLNode& node, XMLCSTR name) = 0;
  };
  // Installs probe for every thread (null removes it); returns the one installed before. Meant
  // for tests, which install it around one construction at a time.
  static AttributeProbe* setAttributeProbe(AttributeProbe* probe);
  // True when both handles are on the same element (or both empty).
  bool isSameNode(const XMLNode& other) const { return d_ == other.d_; }

  // Positions in document order (0-based); -1 when there is no such entry.
  int positionOfText(int i = 0) const;
  int positionOfText(XMLCSTR text) const;
  int positionOfClear(int i = 0) const;
  int positionOfClear(XMLCSTR value) const;
  int positionOfClear(XMLClear* clear) const;
  int positionOfChildNode(int i = 0) const;
  int positionOfChildNode(XMLNode x) const;
  int positionOfChildNode(XMLCSTR name, int count = 0) const;

  // Entry i: the attributes first, then children, texts and clears in document order.
  XMLNodeContents enumContents(int i) const;

  // ---- Edits (on the empty node they add nothing) ----

  // pos: place in document order; -1 or any value outside the current range appends.
  XMLNode addChild(XMLCSTR name, char isDeclaration = 0, int pos = -1);
  XMLNode addChild_WOSD(XMLSTR name, char isDeclaration = 0, int pos = -1);
  // Moves child (and its subtree) here from wherever it was. A nameless record hands over
  // each of its children instead. Moving an element into itself or its own subtree is
  // refused (child is returned unchanged).
  XMLNode addChild(XMLNode child, int pos = -1);
  XMLAttribute* addAttribute(XMLCSTR name, XMLCSTR value);
  XMLAttribute* addAttribute_WOSD(XMLSTR name, XMLSTR value);
  XMLCSTR addText(XMLCSTR text, int pos = -1);
  XMLCSTR addText_WOSD(XMLSTR text, int pos = -1);
  // A null openTag or closeTag takes the CDATA tag.
  XMLClear* addClear(XMLCSTR value, XMLCSTR openTag = nullptr, XMLCSTR closeTag = nullptr, int pos = -1);
  XMLClear* addClear_WOSD(XMLSTR value, XMLCSTR openTag = nullptr, XMLCSTR closeTag = nullptr, int pos = -1);

  XMLCSTR updateName(XMLCSTR name);
  XMLCSTR updateName_WOSD(XMLSTR name);
  XMLAttribute* updateAttribute(XMLCSTR value, XMLCSTR name = nullptr, int i = 0);
  XMLAttribute* updateAttribute_WOSD(XMLSTR value, XMLSTR name = nullptr, int i = 0);
  XMLAttribute* updateAttribute(XMLCSTR value, XMLCSTR name, XMLCSTR oldName);
  XMLAttribute* updateAttribute_WOSD(XMLSTR value, XMLSTR name, XMLCSTR oldName);
  // The copying form needs oldAttribute (null changes nothing and returns null); the _WOSD form
  // appends newAttribute when oldAttribute is null.
  XMLAttribute* updateAttribute(XMLAttribute* newAttribute, XMLAttribute* oldAttribute);
  XMLAttribute* updateAttribute_WOSD(XMLAttribute* newAttribute, XMLAttribute* oldAttribute = nullptr);
  XMLCSTR updateText(XMLCSTR text, int i = 0);
  XMLCSTR updateText_WOSD(XMLSTR text, int i = 0);
  XMLCSTR updateText(XMLCSTR text, XMLCSTR oldText);
  XMLCSTR updateText_WOSD(XMLSTR text, XMLCSTR oldText);
  XMLClear* updateClear(XMLCSTR value, int i = 0);
  XMLClear* updateClear_WOSD(XMLSTR value, int i = 0);
  XMLClear* updateClear(XMLCSTR value, XMLCSTR oldValue);
  XMLClear* updateClear_WOSD(XMLSTR value, XMLCSTR oldValue);
  XMLClear* updateClear(XMLClear* newClear, XMLClear* oldClear);
  XMLClear* updateClear_WOSD(XMLClear* newClear, XMLClear* oldClear);

  void deleteAttribute(int i = 0);
  void deleteAttribute(XMLCSTR name);
  void deleteAttribute(XMLAttribute* attribute);
  void deleteText(int i = 0);
  void deleteText(XMLCSTR text);
  void deleteClear(int i = 0);
  void deleteClear(XMLCSTR value);
  void deleteClear(XMLClear* clear);

 private:
  explicit XMLNode(XMLNodeData* d) : d_(d) {}  // takes over one reference

  XMLNodeData* d_ = nullptr;

  friend struct XMLNodeAccess;
};

struct XMLNodeContents {
  XMLElementType kind;
  XMLNode child;
  XMLAttribute attribute;
  XMLCSTR text;
  XMLClear clear;
};

// Registers the Qt meta type "XMLNode" (copying constructor and deleter); start-up calls it
// once. Returns the type id.
int registerXMLNodeMetaType();

#include <QMetaType>
Q_DECLARE_METATYPE(XMLNode)
