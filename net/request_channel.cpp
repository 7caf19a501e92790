#include "net/request_channel.h"

#include <cstdint>

namespace qqalbum {

namespace {

// Each field is an 8-byte little-endian length followed by the bytes.
constexpr std::size_t kLengthBytes = 8;

}  // namespace

void RequestChannel::rewind() {
  position_ = 0;
}

void RequestChannel::truncate() {
  data_.clear();
  position_ = 0;
}

void RequestChannel::write_field(const std::string& field) {
  std::string encoded(kLengthBytes, '\0');
  auto length = static_cast<std::uint64_t>(field.size());
  for (std::size_t i = 0; i < kLengthBytes; ++i) {
    encoded[i] = static_cast<char>((length >> (8 * i)) & 0xFFu);
  }
  encoded += field;
  // A stream write: overwrite from the position on, growing the stream as needed.
  data_.replace(position_, encoded.size(), encoded);
  position_ += encoded.size();
}

std::string RequestChannel::read_field() {
  if (position_ > data_.size() || data_.size() - position_ < kLengthBytes) return {};
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < kLengthBytes; ++i) {
    length |= static_cast<std::uint64_t>(static_cast<unsigned char>(data_[position_ + i]))
              << (8 * i);
  }
  const std::size_t available = data_.size() - position_ - kLengthBytes;
  if (length > available) return {};
  std::string field = data_.substr(position_ + kLengthBytes, static_cast<std::size_t>(length));
  position_ += kLengthBytes + static_cast<std::size_t>(length);
  return field;
}

}  // namespace qqalbum
