/* The plain C program the conversion benchmark measures `sct convert`
 * against: it reads the same file, builds the same image in memory (rows
 * padded to 32-bit words; gray 8 bits, colour blue, green, red, CMYK blue,
 * green, red, 255 by the plain ink formula) and writes the same output, with
 * plain read(2) and write(2), one call per image line or more.
 *
 *   plain_convert generate KIND WIDTH HEIGHT OUT.sct   (gray|rgb|cmyk|photo)
 *   plain_convert IN OUT        by extension: .sct .ppm .pgm .tif .png
 *
 * TIFF goes through libtiff as the tool's does: uncompressed, contiguous,
 * strips of about 256 KiB. PNG goes through libpng on one thread at zlib's
 * level 6, the tool's default, with libpng's own choice of filters. Built
 * with PLAIN_WITHOUT_TIFF it links no more than the C library, as a
 * program for the other formats would, and so starts as fast. It knows
 * only the files this benchmark makes. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#if !defined(PLAIN_WITHOUT_TIFF)
#include <png.h>
#include <tiffio.h>
#endif

/* Converts one picture file into another through a single Image in memory: main picks a reader and
   a writer by the two extensions, while generate writes an SCT file straight from formulas. Colour
   is held as blue, green, red, so the conversions swap the red-first order of the files. Output
   goes through openOut and then replaceOut, directly or by way of closeOut; these share two static
   variables, so one output can be in progress at a time. Errors end the process in die, so no
   function returns a status. */
enum { kHeaderBytes = 2048 };

/* Passed around by value, but the pixels belong to whoever received the Image from a reader; main
   frees them after writing. */
typedef struct {
  int width, height, depth; /* depth: bits per pixel, 8, 24 or 32 */
  /* Distance in bytes between the starts of two rows, including the padding that newImage adds. */
  size_t stride;
  uint8_t* pixels;
} Image;

/* Ends the process without cleaning up. An existing output is still whole if this happens before
   the rename in replaceOut. */
static _Noreturn void die(const char* what) {
  fprintf(stderr, "plain_convert: %s\n", what);
  exit(1);
}

/* Repeats until count bytes have arrived, as read(2) may return fewer; the end of the file and an
   error both end the program. */
static void readAll(int fd, void* buffer, size_t count) {
  uint8_t* bytes = buffer;
  while (count > 0) {
    ssize_t got = read(fd, bytes, count);
    if (got <= 0) die("short read");
    bytes += got;
    count -= (size_t)got;
  }
}

static void writeAll(int fd, const void* buffer, size_t count) {
  const uint8_t* bytes = buffer;
  while (count > 0) {
    ssize_t put = write(fd, bytes, count);
    if (put <= 0) die("short write");
    bytes += put;
    count -= (size_t)put;
  }
}

static Image newImage(int width, int height, int depth) {
  Image image = {width, height, depth, 0, NULL};
  /* Rounds the row up to whole 32-bit words. Five pixels of 24 bits are 120 bits: (120 + 31) / 32
     = 4 words, or 16 bytes. */
  image.stride = ((size_t)width * (size_t)depth + 31) / 32 * 4;
  /* calloc makes the padding bytes zero and checks the product of its two arguments for overflow. */
  image.pixels = calloc(image.stride, (size_t)height);
  if (image.pixels == NULL) die("out of memory");
  return image;
}

/* Returns the text from the last dot on, dot included. Without a dot it is the empty string, which
   main refuses as input and treats as PNM for output. */
static const char* extension(const char* path) {
  const char* dot = strrchr(path, '.');
  return dot ? dot : "";
}

/* An output replaces an existing file as the tool's does: written beside
 * it, on the disk before the rename, and the folder's entry made durable
 * after it; a new file is simply created. */
static char temporary[4096];
/* Non-null means that the output is being written to the temporary name and still has to be
   renamed. */
static const char* finalPath;

static int openOut(const char* path) {
  struct stat status;
  finalPath = NULL;
  /* stat succeeds only for an existing path; otherwise finalPath stays NULL and the file is
     created under its own name. */
  if (stat(path, &status) == 0) {
    /* The temporary name differs by a suffix and so lies in the same folder, which keeps the later
       rename within one file system. */
    snprintf(temporary, sizeof temporary, "%s.plain-part", path);
    finalPath = path;
    path = temporary;
  }
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) die("cannot create the output");
  return fd;
}

/* Call it once everything has reached the descriptor and while that is still open. For a newly
   created file it does nothing. */
static void replaceOut(int fd) {
  if (finalPath != NULL) {
    char folder[4096];
    const char* slash = strrchr(finalPath, '/');
    /* The part before the last slash: out/a.sct gives length 3 and the folder out. Without a slash
       the folder is the current one. */
    const size_t length = slash ? (size_t)(slash - finalPath) : 1;
    /* The data must be on disk before the rename, or a crash could leave the final name on
       incomplete contents. */
    if (fsync(fd) != 0 || rename(temporary, finalPath) != 0) {
      die("cannot replace the output");
    }
    snprintf(folder, sizeof folder, "%.*s", (int)length,
             slash ? finalPath : ".");
    const int directory = open(folder, O_RDONLY | O_DIRECTORY);
    /* Making the folder entry durable is an extra; failure to open the folder is ignored because
       the file is already in place. */
    if (directory >= 0) {
      fsync(directory);
      close(directory);
    }
  }
}

/* The rename comes before close because the fsync in it needs the open descriptor. */
static void closeOut(int fd) {
  replaceOut(fd);
  if (close(fd) != 0) die("cannot close the output");
}

/* ---- SCT ---- */

static void sctHeader(uint8_t* header, int separations, int width, int height) {
  char text[32];
  memset(header, 0, kHeaderBytes);
  memset(header, ' ', 80);
  /* The name field is 80 spaces whose first byte is then set to zero. */
  header[0] = 0;
  header[80] = 'C';
  header[81] = 'T';
  header[1025] = (uint8_t)separations;
  header[1027] = separations == 4 ? 0x0F : separations == 3 ? 0x07 : 0x08;
  snprintf(text, sizeof text, "+%13.6f", height / 300.0 * 25.4);
  /* Copies 14 characters without the NUL, so that the next field can start at 1042. A height of
     600 pixels is 50.800000 mm, padded to 13 characters after the plus sign. */
  memcpy(header + 1028, text, 14);
  snprintf(text, sizeof text, "+%13.6f", width / 300.0 * 25.4);
  memcpy(header + 1042, text, 14);
  snprintf(text, sizeof text, "+%011d", height);
  memcpy(header + 1056, text, 12);
  snprintf(text, sizeof text, "+%011d", width);
  memcpy(header + 1068, text, 12);
}

static Image readSct(const char* path) {
  uint8_t header[kHeaderBytes];
  int fd = open(path, O_RDONLY);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) die("cannot open the input");
  readAll(fd, header, sizeof header);
  const int separations = header[1025];
  /* Offset 1057 skips the plus sign. The digits end at the plus sign of the next field, and those
     of the width at a zero byte. */
  const int height = atoi((const char*)header + 1057);
  const int width = atoi((const char*)header + 1069);
  const size_t unpadded = (size_t)separations * width * height;
  /* The file length tells whether plane lines are padded: any length other than the unpadded one
     adds a byte per line. For 5 x 2 RGB the samples take 30 bytes unpadded, while 36 bytes mean
     lines of 6. */
  const size_t planeLine =
      (size_t)width + ((size_t)(status.st_size - kHeaderBytes) != unpadded);
  Image image = newImage(width, height,
                         separations == 1   ? 8
                         : separations == 3 ? 24
                                            : 32);
  uint8_t* line = malloc(planeLine * (size_t)separations);
  if (line == NULL) die("out of memory");
  const uint8_t* p0 = line;
  const uint8_t* p1 = line + planeLine;
  const uint8_t* p2 = p1 + planeLine;
  const uint8_t* p3 = p2 + planeLine;
  for (int row = 0; row < height; ++row) {
    uint8_t* out = image.pixels + (size_t)row * image.stride;
    if (separations == 1) {
      /* Reads the padding byte along with the line, to stay in step with the file, but copies the
         width alone. */
      readAll(fd, line, planeLine);
      memcpy(out, line, (size_t)width);
      continue;
    }
    readAll(fd, line, planeLine * (size_t)separations);
    if (separations == 3) {
      for (int x = 0; x < width; ++x, out += 3) {
        out[0] = p2[x];
        out[1] = p1[x];
        out[2] = p0[x];
      }
    } else {
      for (int x = 0; x < width; ++x, out += 4) {
        const unsigned black = p3[x];
        /* The product of two light values, rounded to nearest: 101 x 128 = 12928, and 13055 / 255
           gives 51 where plain division would give 50. */
        out[0] = (uint8_t)((p2[x] * black + 127) / 255);
        out[1] = (uint8_t)((p1[x] * black + 127) / 255);
        out[2] = (uint8_t)((p0[x] * black + 127) / 255);
        out[3] = 255;
      }
    }
  }
  free(line);
  close(fd);
  return image;
}

/* Gray as one separation, anything else as RGB, as the tool writes them. */
static void writeSct(const Image* image, const char* path) {
  uint8_t header[kHeaderBytes];
  /* Adds one byte when the width is odd, so each plane line has an even length. */
  const size_t planeLine = (size_t)image->width + (image->width & 1);
  const int separations = image->depth == 8 ? 1 : 3;
  /* Zeroed once; the loops below fill width bytes of each plane, so the padding byte stays zero
     throughout. */
  uint8_t* line = calloc(3, planeLine);
  int fd = openOut(path);
  if (line == NULL) die("out of memory");
  sctHeader(header, separations, image->width, image->height);
  writeAll(fd, header, sizeof header);
  uint8_t* red = line;
  uint8_t* green = red + planeLine;
  uint8_t* blue = green + planeLine;
  /* 3 or 4 bytes for colour. With 4 the last byte of each pixel is stepped over and not written. */
  const size_t step = (size_t)image->depth / 8;
  for (int row = 0; row < image->height; ++row) {
    const uint8_t* in = image->pixels + (size_t)row * image->stride;
    if (step == 1) {
      memcpy(red, in, (size_t)image->width);
      /* red is the start of the line buffer and serves as the single gray plane here. */
      writeAll(fd, red, planeLine);
      continue;
    } else {
      for (int x = 0; x < image->width; ++x, in += step) {
        blue[x] = in[0];
        green[x] = in[1];
        red[x] = in[2];
      }
    }
    writeAll(fd, line, 3 * planeLine);
  }
  free(line);
  closeOut(fd);
}

/* ---- PNM ---- */

static int headerNumber(const uint8_t* text, size_t* at, size_t size) {
  /* Skips white space, then gathers digits, and leaves *at on the first character that is no
     digit. It returns 0 when no digit follows, and the bound on size keeps it inside the bytes
     that were read. */
  int value = 0;
  while (*at < size && (text[*at] == ' ' || text[*at] == '\n' ||
                        text[*at] == '\t' || text[*at] == '\r')) {
    ++*at;
  }
  while (*at < size && text[*at] >= '0' && text[*at] <= '9') {
    value = value * 10 + (text[(*at)++] - '0');
  }
  return value;
}

static Image readPnm(const char* path) {
  uint8_t start[64];
  int fd = open(path, O_RDONLY);
  if (fd < 0) die("cannot open the input");
  /* One read takes the whole header and usually some pixels too; the lseek below goes back to
     where the pixels start. */
  const ssize_t got = read(fd, start, sizeof start);
  if (got < 16 || start[0] != 'P' || (start[1] != '5' && start[1] != '6')) {
    die("not a binary PPM or PGM");
  }
  size_t at = 2;
  const int width = headerNumber(start, &at, (size_t)got);
  const int height = headerNumber(start, &at, (size_t)got);
  /* Called to move past the maximum value; the number itself is not used. */
  headerNumber(start, &at, (size_t)got);
  ++at; /* the one white-space byte */
  const int channels = start[1] == '6' ? 3 : 1;
  Image image = newImage(width, height, 8 * channels);
  const size_t rowBytes = (size_t)width * (size_t)channels;
  uint8_t* line = malloc(rowBytes);
  if (line == NULL) die("out of memory");
  /* For a header of P6, 6000 4000 and 255 on three lines the pixels start at byte 3 + 10 + 4 = 17. */
  lseek(fd, (off_t)at, SEEK_SET);
  for (int row = 0; row < height; ++row) {
    uint8_t* out = image.pixels + (size_t)row * image.stride;
    readAll(fd, line, rowBytes);
    if (channels == 1) {
      memcpy(out, line, rowBytes);
    } else {
      for (int x = 0; x < width; ++x, out += 3) {
        out[0] = line[3 * x + 2];
        out[1] = line[3 * x + 1];
        out[2] = line[3 * x];
      }
    }
  }
  free(line);
  close(fd);
  return image;
}

/* The depth of the image chooses between P5 and P6, not the extension of the path. */
static void writePnm(const Image* image, const char* path) {
  char header[64];
  const int gray = image->depth == 8;
  const int length = snprintf(header, sizeof header, "%s\n%d %d\n255\n",
                              gray ? "P5" : "P6", image->width, image->height);
  int fd = openOut(path);
  const size_t width = (size_t)image->width;
  uint8_t* line = malloc(3 * width);
  if (line == NULL) die("out of memory");
  writeAll(fd, header, (size_t)length);
  const size_t step = (size_t)image->depth / 8;
  for (int row = 0; row < image->height; ++row) {
    const uint8_t* in = image->pixels + (size_t)row * image->stride;
    if (gray) {
      /* Gray rows need no reordering and go out directly from the image, width bytes each, which
         leaves the stride padding out. */
      writeAll(fd, in, width);
      continue;
    }
    for (size_t x = 0; x < width; ++x, in += step) {
      line[3 * x] = in[2];
      line[3 * x + 1] = in[1];
      line[3 * x + 2] = in[0];
    }
    writeAll(fd, line, 3 * width);
  }
  free(line);
  closeOut(fd);
}

/* ---- TIFF ---- */

#if !defined(PLAIN_WITHOUT_TIFF)

static Image readTiff(const char* path) {
  /* The m in the mode turns off libtiff's memory mapping, so the strips are read with read calls. */
  TIFF* tiff = TIFFOpen(path, "rm");
  uint32_t width = 0, height = 0, rowsPerStrip = 0;
  uint16_t samples = 1;
  if (tiff == NULL) die("cannot open the TIFF");
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  /* Without the tag libtiff supplies its very large default, which the next line cuts down to the
     height, making one strip. */
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
  if (rowsPerStrip == 0 || rowsPerStrip > height) rowsPerStrip = height;
  Image image = newImage((int)width, (int)height, samples == 1 ? 8 : 24);
  const size_t rowBytes = (size_t)width * samples;
  uint8_t* strip = malloc(rowBytes * rowsPerStrip);
  if (strip == NULL) die("out of memory");
  for (uint32_t first = 0; first < height; first += rowsPerStrip) {
    /* The last strip may be shorter: 100 rows in strips of 43 are read as 43, 43 and 14. */
    const uint32_t rows =
        height - first < rowsPerStrip ? height - first : rowsPerStrip;
    const tmsize_t wanted = (tmsize_t)(rows * rowBytes);
    if (TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, first, 0), strip,
                             wanted) != wanted) {
      die("cannot read a strip");
    }
    for (uint32_t row = 0; row < rows; ++row) {
      const uint8_t* in = strip + row * rowBytes;
      uint8_t* out = image.pixels + (size_t)(first + row) * image.stride;
      if (samples == 1) {
        memcpy(out, in, width);
        continue;
      }
      /* Stepping by samples passes over anything a pixel holds beyond its first three. */
      for (uint32_t x = 0; x < width; ++x, out += 3, in += samples) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
    }
  }
  free(strip);
  TIFFClose(tiff);
  return image;
}

static void writeTiff(const Image* image, const char* path) {
  const int fd = openOut(path);
  /* Writes to the descriptor from openOut, which may belong to the temporary file; libtiff uses
     the path just as a name. */
  TIFF* tiff = TIFFFdOpen(fd, path, "w");
  const int gray = image->depth == 8;
  const uint32_t width = (uint32_t)image->width;
  const uint32_t height = (uint32_t)image->height;
  const size_t lineBytes = (size_t)width * (gray ? 1 : 3);
  /* 262144 bytes divided by the line length: RGB at width 6000 has 18000 bytes per line and gets
     14 rows. */
  uint32_t rowsPerStrip = (uint32_t)((256u << 10) / lineBytes);
  /* A line longer than 256 KiB makes the division 0, and the strip loop would then not advance. */
  if (rowsPerStrip < 1) rowsPerStrip = 1;
  if (rowsPerStrip > height) rowsPerStrip = height;
  if (tiff == NULL) die("cannot create the TIFF");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, gray ? 1 : 3);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
               gray ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  uint8_t* strip = malloc(lineBytes * rowsPerStrip);
  if (strip == NULL) die("out of memory");
  const size_t step = (size_t)image->depth / 8;
  for (uint32_t first = 0; first < height; first += rowsPerStrip) {
    const uint32_t rows =
        height - first < rowsPerStrip ? height - first : rowsPerStrip;
    for (uint32_t row = 0; row < rows; ++row) {
      const uint8_t* in = image->pixels + (size_t)(first + row) * image->stride;
      uint8_t* out = strip + row * lineBytes;
      if (gray) {
        memcpy(out, in, width);
        continue;
      }
      for (uint32_t x = 0; x < width; ++x, in += step, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
    }
    if (TIFFWriteEncodedStrip(tiff, TIFFComputeStrip(tiff, first, 0), strip,
                              (tmsize_t)(rows * lineBytes)) < 0) {
      die("cannot write a strip");
    }
  }
  free(strip);
  /* Brings the remaining data and the directory to the descriptor, so that the fsync and rename in
     replaceOut act on a complete file. */
  if (TIFFFlush(tiff) != 1) die("cannot write the TIFF");
  /* Has to come before TIFFClose, which closes the descriptor. */
  replaceOut(fd);
  TIFFClose(tiff);
}

/* ---- PNG ---- */

static Image readPng(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == NULL) die("cannot open the input");
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct(png);
  if (png == NULL || info == NULL) die("out of memory");
  /* With no error handler given, libpng reports an error by jumping back here, and setjmp then
     returns non-zero. */
  if (setjmp(png_jmpbuf(png))) die("cannot read the PNG");
  png_init_io(png, file);
  png_read_info(png, info);
  const int width = (int)png_get_image_width(png, info);
  const int height = (int)png_get_image_height(png, info);
  const int gray = png_get_channels(png, info) == 1;
  Image image = newImage(width, height, gray ? 8 : 24);
  /* Makes libpng deliver blue first, as Image wants it; it must be set before the first row is
     read. */
  if (!gray) png_set_bgr(png);
  for (int row = 0; row < height; ++row) {
    png_read_row(png, image.pixels + (size_t)row * image.stride, NULL);
  }
  png_read_end(png, NULL);
  png_destroy_read_struct(&png, &info, NULL);
  fclose(file);
  return image;
}

static void writePng(const Image* image, const char* path) {
  const int fd = openOut(path);
  /* The stream takes over the descriptor, so the fclose at the end closes both. */
  FILE* file = fdopen(fd, "wb");
  const int gray = image->depth == 8;
  if (file == NULL) die("cannot create the output");
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png_create_info_struct(png);
  if (png == NULL || info == NULL) die("out of memory");
  if (setjmp(png_jmpbuf(png))) die("cannot write the PNG");
  png_init_io(png, file);
  png_set_compression_level(png, 6);
  png_set_IHDR(png, info, (png_uint_32)image->width,
               (png_uint_32)image->height, 8,
               gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  /* The rows are blue first in memory, and libpng swaps them to the file's order as it writes. */
  if (!gray) png_set_bgr(png);
  for (int row = 0; row < image->height; ++row) {
    png_write_row(png, image->pixels + (size_t)row * image->stride);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  /* Empties the stdio buffer first; fsync in replaceOut sees only what has been handed to the
     system. */
  if (fflush(file) != 0) die("cannot write the PNG");
  replaceOut(fd);
  fclose(file);
}

#else
/* These four stand in for the library versions, so that main compiles unchanged. As die does not
   return, no Image has to be made up. */
static Image readPng(const char* path) {
  (void)path;
  die("built without PNG");
}
static void writePng(const Image* image, const char* path) {
  (void)image;
  (void)path;
  die("built without PNG");
}
static Image readTiff(const char* path) {
  (void)path;
  die("built without TIFF");
}
static void writeTiff(const Image* image, const char* path) {
  (void)image;
  (void)path;
  die("built without TIFF");
}
#endif

/* ---- generated inputs ---- */

static uint8_t sample(int row, int plane, int column) {
  /* Row 2, plane 1, column 5 gives 35 ^ (6 + 61) = 35 ^ 67 = 96. */
  return (uint8_t)((column * 7) ^ (row * 3 + plane * 61));
}

/* Something like a photograph for the compressors: smooth slopes in each
 * plane with a little noise on them, as a scan has. */
static uint8_t photoSample(int row, int plane, int column) {
  /* Each plane slopes differently: plane 0 rises by 1 per column and 3 per row, plane 2 by 3 and
     1. */
  const unsigned slope = (unsigned)(column * (plane + 1) + row * (3 - plane));
  const unsigned wave = slope / 8 % 512;
  /* Computed from the position instead of drawn at random, so the same request yields the same
     file each time. */
  uint32_t noise = (uint32_t)row * 2654435761u ^ (uint32_t)column * 40503u ^
                   (uint32_t)plane * 97u;
  noise ^= noise >> 13;
  noise *= 0x5bd1e995u;
  noise ^= noise >> 15;
  /* Folds 0 to 511 into a triangle of 0 to 255, halves it and adds 40 and up to 15 of noise, so
     values stay between 40 and 182. A slope of 2400 gives wave 300, then 211 / 2 + 40 = 145 before
     the noise. */
  return (uint8_t)((wave < 256 ? wave : 511 - wave) / 2 + 40 + (noise & 15));
}

static void generate(const char* kind, int width, int height,
                     const char* path) {
  const int photo = strcmp(kind, "photo") == 0;
  const int separations = strcmp(kind, "gray") == 0           ? 1
                          : strcmp(kind, "rgb") == 0 || photo ? 3
                          : strcmp(kind, "cmyk") == 0         ? 4
                                                              : 0;
  uint8_t header[kHeaderBytes];
  /* Checked before openOut, so a bad request creates or replaces no file. An unknown kind arrives
     here as 0 separations. */
  if (separations == 0 || width < 1 || height < 1) die("bad generate request");
  uint8_t* line = malloc((size_t)separations * (size_t)width);
  int fd = openOut(path);
  if (line == NULL) die("out of memory");
  sctHeader(header, separations, width, height);
  writeAll(fd, header, sizeof header);
  for (int row = 0; row < height; ++row) {
    for (int plane = 0; plane < separations; ++plane) {
      for (int x = 0; x < width; ++x) {
        /* Plane lines are written without padding even for an odd width, which readSct recognises
           by the file length. */
        line[(size_t)plane * (size_t)width + (size_t)x] =
            photo ? photoSample(row, plane, x) : sample(row, plane, x);
      }
    }
    writeAll(fd, line, (size_t)separations * (size_t)width);
  }
  free(line);
  closeOut(fd);
}

int main(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[1], "generate") == 0) {
    /* atoi turns text that is no number into 0, which generate refuses. */
    generate(argv[2], atoi(argv[3]), atoi(argv[4]), argv[5]);
    return 0;
  }
  if (argc != 3) {
    fprintf(stderr,
            "usage: plain_convert IN OUT | generate KIND WIDTH HEIGHT OUT\n");
    return 2;
  }
  const char* in = extension(argv[1]);
  const char* out = extension(argv[2]);
  /* Left unset here because each branch below either fills it or ends in die. */
  Image image;
  if (strcmp(in, ".sct") == 0) {
    image = readSct(argv[1]);
  } else if (strcmp(in, ".ppm") == 0 || strcmp(in, ".pgm") == 0 ||
             strcmp(in, ".pnm") == 0) {
    image = readPnm(argv[1]);
  } else if (strcmp(in, ".tif") == 0) {
    image = readTiff(argv[1]);
  } else if (strcmp(in, ".png") == 0) {
    image = readPng(argv[1]);
  } else {
    die("unknown input");
  }
  if (strcmp(out, ".sct") == 0) {
    writeSct(&image, argv[2]);
  } else if (strcmp(out, ".tif") == 0) {
    writeTiff(&image, argv[2]);
  } else if (strcmp(out, ".png") == 0) {
    writePng(&image, argv[2]);
  } else {
    /* Takes every other output extension, including none. */
    writePnm(&image, argv[2]);
  }
  free(image.pixels);
  return 0;
}
