/* Writes a CMYK SCT file from memory: four ramps of ink, cyan, magenta,
 * yellow and black, one above the other, at 300 pixels per inch.
 *
 *   $ write_cmyk ramps.sct
 */
#include <stdio.h>

#include <sct/sct.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUT.sct\n", argv[0]);
    return 2;
  }
  const int width = 256;
  const int height = 64;
  sct_image* image = sct_image_new(width, height, SCT_CMYK);
  if (image == NULL) return 1;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image->samples + (size_t)y * image->stride;
    for (int x = 0; x < width; ++x) row[4 * x + y / 16] = (uint8_t)x;
  }
  image->x_resolution = image->y_resolution = 300;

  sct_options* options = sct_options_new();
  sct_options_set_name(options, "ink ramps");
  sct_error* error = NULL;
  const sct_status status = sct_write(image, argv[1], options, &error);
  if (status != SCT_OK) fprintf(stderr, "%s\n", sct_error_message(error));
  sct_error_free(error);
  sct_options_free(options);
  sct_image_free(image);
  return status == SCT_OK ? 0 : 1;
}
