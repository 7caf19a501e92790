#pragma once
// RequestChannel: the in-memory stream that the caller of fetch_with_timeout and its
// worker share. Fields are length-prefixed, so texts and byte arrays come back
// exactly as written; an empty or emptied channel reads back as empty fields.

#include <cstddef>
#include <string>

namespace qqalbum {

class RequestChannel {
 public:
  // Moves the read/write position to the start.
  void rewind();
  // Empties the stream and rewinds.
  void truncate();
  // Appends one field at the write position.
  void write_field(const std::string& field);
  // Reads the next field; "" when the stream holds no further complete field.
  std::string read_field();

 private:
  std::string data_;
  std::size_t position_ = 0;
};

}  // namespace qqalbum
