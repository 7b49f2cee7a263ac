/* Reads an SCT file (or any picture libsct reads) and prints its size and
 * colour model:
 *
 *   $ sct_size scan.sct
 *   scan.sct: 640 x 480, CMYK, 300 x 300 ppi
 */
#include <stdio.h>

#include <sct/sct.h>

static const char* model_name(sct_colour_model model) {
  return model == SCT_GRAY ? "gray" : model == SCT_RGB ? "RGB" : "CMYK";
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  sct_image* image = NULL;
  sct_error* error = NULL;
  if (sct_read(argv[1], NULL, &image, &error) != SCT_OK) {
    fprintf(stderr, "%s\n", sct_error_message(error));
    sct_error_free(error);
    return 1;
  }
  printf("%s: %d x %d, %s, %.0f x %.0f ppi\n", argv[1], image->width,
         image->height, model_name(image->colour_model), image->x_resolution,
         image->y_resolution);
  sct_image_free(image);
  return 0;
}
