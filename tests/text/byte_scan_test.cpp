#include "text/byte_scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qqalbum {
namespace {

constexpr auto npos = std::string_view::npos;

// Texts around the vector width (16) and the counter's round of 255 blocks (4080
// bytes), each byte that matters placed at the first and last byte and at the edges of
// a block, on plain and on high background bytes. 0xBC and 0xBE are "<" and ">" with
// the high bit set: a signed comparison would take them for the real ones.
std::vector<std::string> texts() {
  const std::size_t lengths[] = {0, 1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 64, 4079, 4080, 4096};
  const char marks[] = {'<', '>', '\0', '\xBC', '\xBE', '\x80', '\xFF'};
  std::vector<std::string> out;
  for (const std::size_t length : lengths) {
    for (const char background : {'a', '\xD6'}) {
      out.emplace_back(length, background);
      for (const char mark : marks) {
        for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{15},
                                     std::size_t{16}, std::size_t{17}, length - 1}) {
          if (at >= length) continue;
          std::string text(length, background);
          text[at] = mark;
          out.push_back(text);
          // A ">" before the mark and a second "<" after it.
          if (at > 0) text[at - 1] = '>';
          if (at + 5 < length) text[at + 5] = '<';
          out.push_back(text);
        }
      }
    }
    out.emplace_back(length, '<');  // every byte counted, past the counter's round
    out.emplace_back(length, '>');
  }
  return out;
}

TEST(ByteScan, VectorAndPlainPathsAgree) {
  for (const std::string& text : texts()) {
    EXPECT_EQ(count_text(text), count_text_plain(text)) << text.size();
    for (std::size_t pos = 0; pos <= text.size() && pos <= 40; ++pos) {
      EXPECT_EQ(find_piece(text, pos), find_piece_plain(text, pos))
          << "length " << text.size() << " from " << pos;
    }
  }
}

TEST(ByteScan, Answers) {
  using namespace std::string_literals;
  EXPECT_EQ(count_text(std::string(4096, '<')), (TextCounts{4096, false}));
  EXPECT_EQ(count_text(std::string(40, 'a') + "\0<"s), (TextCounts{1, true}));
  EXPECT_EQ(count_text("\xBC\xBE"), (TextCounts{0, false}));
  const std::string piece = "a>" + std::string(20, 'x') + ">b<c>";
  EXPECT_EQ(find_piece(piece, 0), (PieceBounds{24, 22}));
  EXPECT_EQ(find_piece(piece, 25), (PieceBounds{npos, 26}));
  EXPECT_EQ(find_piece(piece, piece.size()), (PieceBounds{npos, npos}));
  EXPECT_EQ(find_piece(piece, piece.size() + 3), (PieceBounds{npos, npos}));
}

}  // namespace
}  // namespace qqalbum
