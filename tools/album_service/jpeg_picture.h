#pragma once
// Real JPEG pictures for the local album service, generated instead of stored.

#include <cstdint>
#include <string>

namespace qqalbum::sim {

// A baseline JPEG of `width` x `height` pixels: a colour gradient with stripes, both
// picked by `seed`, so every photo looks different; "" when a side is not 1..4096 or
// the encoder fails.
std::string make_jpeg(int width, int height, std::uint32_t seed);

}  // namespace qqalbum::sim
