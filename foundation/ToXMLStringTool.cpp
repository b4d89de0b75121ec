/*
 * Escapes text in two passes over one entity table: the first counts the units of the escaped
 * form, the second writes them. toXML joins the passes and replaces the tool's buffer between them
 * when the count plus terminator exceeds its capacity. The writing pass checks no bounds, so both
 * passes must agree unit for unit.
 */
#include "foundation/ToXMLStringTool.h"

#include <cstdlib>
#include <cstring>

namespace {

// The predefined entities, in the order the reader also knows them.
struct Entity {
  XMLCHAR c;
  XMLCSTR text;
  // Must equal the units of text without its terminator, since counting and copying both rely on
  // it: 5 for "&amp;".
  int length;
};
constexpr Entity kEntities[] = {{u'&', u"&amp;", 5},
                                {u'<', u"&lt;", 4},
                                {u'>', u"&gt;", 4},
                                {u'"', u"&quot;", 6},
                                {u'\'', u"&apos;", 6}};

const Entity* entityFor(XMLCHAR c) {
  for (const Entity& e : kEntities)
    if (e.c == c) return &e;
  return nullptr;
}

}  // namespace

ToXMLStringTool::~ToXMLStringTool() { freeBuffer(); }

ToXMLStringTool::ToXMLStringTool(const ToXMLStringTool& other) { *this = other; }

ToXMLStringTool& ToXMLStringTool::operator=(const ToXMLStringTool& other) {
  if (this == &other) return *this;
  freeBuffer();
  // Copies the whole capacity, whatever text it holds; if malloc fails, this tool stays empty with
  // capacity 0.
  if (other.buffer && other.capacity > 0) {
    buffer = static_cast<XMLSTR>(malloc(size_t(other.capacity) * sizeof(XMLCHAR)));
    if (buffer) {
      memcpy(buffer, other.buffer, size_t(other.capacity) * sizeof(XMLCHAR));
      capacity = other.capacity;
    }
  }
  return *this;
}

void ToXMLStringTool::freeBuffer() {
  free(buffer);
  buffer = nullptr;
  capacity = 0;
}

int ToXMLStringTool::lengthXMLString(XMLCSTR text) {
  if (!text) return 0;
  long long n = 0;
  for (; *text; ++text) {
    const Entity* e = entityFor(*text);
    n += e ? e->length : 1;
  }
  // Texts whose escaped form would not fit an int are beyond what any caller can hold.
  return n > 0x3FFFFFFF ? 0x3FFFFFFF : int(n);
}

XMLSTR ToXMLStringTool::toXMLUnSafe(XMLSTR dest, XMLCSTR text) {
  XMLSTR out = dest;
  if (text) {
    for (; *text; ++text) {
      if (const Entity* e = entityFor(*text)) {
        memcpy(out, e->text, size_t(e->length) * sizeof(XMLCHAR));
        out += e->length;
      } else {
        *out++ = *text;
      }
    }
  }
  *out = 0;
  return dest;
}

XMLSTR ToXMLStringTool::toXML(XMLCSTR text) {
  const int length = lengthXMLString(text);
  // The count saturates at this value, so it means too long, and length + 1 below cannot overflow.
  if (length == 0x3FFFFFFF) return nullptr;
  // The text must not lie in this buffer, which is freed or overwritten while the text is still
  // needed.
  if (capacity < length + 1) {
    free(buffer);
    capacity = 0;
    buffer = static_cast<XMLSTR>(malloc((size_t(length) + 1) * sizeof(XMLCHAR)));
    if (!buffer) return nullptr;
    capacity = length + 1;
  }
  return toXMLUnSafe(buffer, text);
}

ToXMLStringTool& ToXMLStringTool::shared() {
  thread_local ToXMLStringTool tool;
  return tool;
}
