/*
 * Counts "<" and zero bytes in a text, and finds where a piece ends at the next "<" and where its
 * last ">" is. Each job has a byte-by-byte loop and an SSE2 version. The SSE2 version reads whole
 * 16-byte blocks, then passes the bytes after the last whole block to the same loop, so both
 * versions give the same answer.
 */
#include "text/byte_scan.h"

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qqalbum {

TextCounts count_text_plain(std::string_view text) {
  TextCounts counts;
  for (const char c : text) {
    counts.less_than += c == '<' ? 1 : 0;
    counts.has_zero = counts.has_zero || c == '\0';
  }
  return counts;
}

PieceBounds find_piece_plain(std::string_view text, std::size_t pos) {
  PieceBounds bounds;
  // end stays npos when no "<" follows. A ">" after the "<" is never looked at.
  for (std::size_t i = pos; i < text.size(); ++i) {
    if (text[i] == '<') {
      bounds.end = i;
      return bounds;
    }
    if (text[i] == '>') bounds.last_gt = i;
  }
  return bounds;
}

TextCounts count_text(std::string_view text) {
  std::size_t i = 0;
  TextCounts counts;
#if defined(__SSE2__)
  const char* const bytes = text.data();
  const std::size_t size = text.size();
  const __m128i zero = _mm_setzero_si128();
  const __m128i less_than = _mm_set1_epi8('<');
  __m128i zeros = zero;
  while (size - i >= 16) {
    // At most 255 blocks per round, so that no byte of the counter overflows.
    std::size_t blocks = std::min<std::size_t>((size - i) / 16, 255);
    __m128i counter = zero;
    for (; blocks > 0; --blocks, i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      // A matching lane compares to 0xFF, which is -1, so the subtraction adds one to that lane's
      // byte counter.
      counter = _mm_sub_epi8(counter, _mm_cmpeq_epi8(block, less_than));
      zeros = _mm_or_si128(zeros, _mm_cmpeq_epi8(block, zero));
    }
    // Summing against zero adds the eight byte counters in each half, at most 8 × 255.
    const __m128i sums = _mm_sad_epu8(counter, zero);  // two sums of at most 2040
    counts.less_than += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                        static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
  // Any lane that ever matched a zero byte leaves a set bit in the mask.
  counts.has_zero = _mm_movemask_epi8(zeros) != 0;
#endif
  // The bytes after the last whole block (all of them without SSE2).
  const TextCounts tail = count_text_plain(text.substr(i));
  counts.less_than += tail.less_than;
  counts.has_zero = counts.has_zero || tail.has_zero;
  return counts;
}

PieceBounds find_piece(std::string_view text, std::size_t pos) {
  PieceBounds bounds;
  if (pos >= text.size()) return bounds;
  std::size_t i = pos;
#if defined(__SSE2__)
  const char* const bytes = text.data();
  const std::size_t size = text.size();
  const __m128i less_than = _mm_set1_epi8('<');
  const __m128i greater_than = _mm_set1_epi8('>');
  while (size - i >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const auto lt_mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, less_than)));
    auto gt_mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, greater_than)));
    if (lt_mask != 0) {
      const int at = std::countr_zero(lt_mask);
      // E.g. "<" in lane 5 gives mask 0b11111, keeping only ">" in lanes 0 to 4.
      gt_mask &= (1u << at) - 1;  // only the ">" before that "<"
      // bit_width minus one is the highest set lane, which is the last ">" before the "<".
      if (gt_mask != 0) bounds.last_gt = i + static_cast<std::size_t>(std::bit_width(gt_mask)) - 1;
      bounds.end = i + static_cast<std::size_t>(at);
      return bounds;
    }
    // With no "<" in the block, a ">" here replaces any found in earlier blocks.
    if (gt_mask != 0) bounds.last_gt = i + static_cast<std::size_t>(std::bit_width(gt_mask)) - 1;
    i += 16;
  }
#endif
  // The bytes after the last whole block (all of them without SSE2).
  const PieceBounds tail = find_piece_plain(text, i);
  // The last ">" from the blocks is kept unless the tail has a later one.
  if (tail.last_gt != std::string_view::npos) bounds.last_gt = tail.last_gt;
  bounds.end = tail.end;
  return bounds;
}

}  // namespace qqalbum
