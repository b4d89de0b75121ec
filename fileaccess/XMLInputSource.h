#pragma once
// The byte source of the streaming XML reader. A source belongs to one reader on one thread.

class XMLInputSource {
 public:
  virtual ~XMLInputSource() = default;
  // Copies up to n bytes into buffer: the count delivered, 0 at the end, negative on a read
  // error.
  virtual int read(char* buffer, int n) = 0;
  // Sources that convert keep a buffer of their own; the others ignore these.
  virtual void resizeBuffer(int bytes) { (void)bytes; }
  virtual void setSource(XMLInputSource* source) { (void)source; }
  virtual const char* buffer() const { return nullptr; }
  // Back to the first byte.
  virtual void reset() {}

 protected:
  XMLInputSource() = default;
  XMLInputSource(const XMLInputSource&) = delete;
  XMLInputSource& operator=(const XMLInputSource&) = delete;
};
