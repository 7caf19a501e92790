#include "tools/album_service/jpeg_picture.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace qqalbum::sim {
namespace {

// libjpeg reports errors by calling error_exit, which must not return; the default
// one ends the process, so this one jumps back into make_jpeg instead.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void on_error(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void on_message(j_common_ptr) {}

// Rows of RGB pixels: a diagonal gradient between two colours taken from the seed,
// crossed by faint stripes whose spacing also comes from the seed.
std::vector<unsigned char> pixels(int width, int height, std::uint32_t seed) {
  const int from[3] = {static_cast<int>(seed & 0xFF), static_cast<int>((seed >> 8) & 0xFF),
                       static_cast<int>((seed >> 16) & 0xFF)};
  const int to[3] = {255 - from[1], 255 - from[2], 255 - from[0]};
  const int stripe = 8 + static_cast<int>((seed >> 24) % 24);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  const int span = width + height;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int t = x + y;
      const bool dark = ((x + 2 * y) / stripe) % 2 == 0;
      unsigned char* px = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      for (int c = 0; c < 3; ++c) {
        int v = from[c] + (to[c] - from[c]) * t / span;
        if (dark) v = v * 7 / 8;
        px[c] = static_cast<unsigned char>(v);
      }
    }
  }
  return rgb;
}

}  // namespace

std::string make_jpeg(int width, int height, std::uint32_t seed) {
  if (width < 1 || height < 1 || width > 4096 || height > 4096) return {};
  const std::vector<unsigned char> rgb = pixels(width, height, seed);

  jpeg_compress_struct info{};
  ErrorManager errors{};
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = on_error;
  errors.base.output_message = on_message;
  // The output buffer is malloc'ed by libjpeg and may be grown while it writes.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(errors.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return {};
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 85, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(&rgb[static_cast<std::size_t>(info.next_scanline) * width * 3]);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::string jpeg(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return jpeg;
}

}  // namespace qqalbum::sim
