// Turns a frame file of the fake framebuffer into a PNG picture of the
// visible panel.
//   usage: fakefb_png FRAME_FILE PNG_FILE
#include <png.h>

#include <cstdio>
#include <vector>

#include "frame_file.h"

// Loads one frame, converts it to packed RGB and hands that to libpng. The checked header sizes
// both buffers, so a short or invalid input ends the run before the output is opened.
int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s FRAME_FILE PNG_FILE\n", argv[0]);
    return 2;
  }
  FILE* in = fopen(argv[1], "rb");
  if (!in) {
    perror(argv[1]);
    return 1;
  }
  fakefb::FrameHeader h;
  // The header check also ensures a line holds xres pixels: 100 pixels at 32 bits need line_length
  // of at least 400.
  bool ok = fread(&h, sizeof h, 1, in) == 1 && fakefb::header_valid(h);
  std::vector<uint8_t> pixels;
  if (ok) {
    pixels.resize(static_cast<size_t>(h.yres) * h.line_length);
    ok = fread(pixels.data(), 1, pixels.size(), in) == pixels.size();
  }
  fclose(in);
  if (!ok) {
    fprintf(stderr, "%s: not a whole frame file\n", argv[1]);
    return 1;
  }
  std::vector<uint8_t> rgb(static_cast<size_t>(h.xres) * h.yres * 3);
  fakefb::frame_to_rgb(pixels.data(), h.line_length, h.xres, h.yres, h.bits_per_pixel, rgb.data());

  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  image.width = h.xres;
  image.height = h.yres;
  image.format = PNG_FORMAT_RGB;
  // Row stride 0 means rows of xres * 3 bytes without padding, just as frame_to_rgb fills them.
  if (!png_image_write_to_file(&image, argv[2], 0, rgb.data(), 0, nullptr)) {
    fprintf(stderr, "%s: %s\n", argv[2], image.message);
    return 1;
  }
  // yoffset is only reported; the stored pixels already start there.
  printf("%s: frame %u, %ux%u at %u bits, shown at yoffset %u\n", argv[2], h.frame, h.xres, h.yres, h.bits_per_pixel,
         h.yoffset);
  return 0;
}
