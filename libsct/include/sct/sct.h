/* libsct: SCT (Scitex CT) images, and the TIFF, PNG, JPEG and Netpbm files
 * they are converted to and from, for any program.
 *
 *   sct_probe    what a file holds: its format, size, colour model and
 *                resolution, and for SCT what its header and data area say
 *   sct_read     a file into an image in memory
 *   sct_write    an image in memory to a file of any of the formats
 *   sct_convert  one file to another, as `sct convert` does it
 *
 * Every call returns SCT_OK or a status, and, when the caller passes an
 * sct_error pointer, a message a program can print ("scan.sct: not an SCT
 * file: units byte is 2 (0 is millimetres, 1 inches)"). Nothing needs to be
 * set up first and nothing is global that a caller must know of; calls on
 * distinct objects may run on any threads at once. No C++ exception leaves
 * the library.
 *
 * Images are 8 bits a sample, rows top first, samples interleaved:
 *   SCT_GRAY  one byte a pixel, 0 black
 *   SCT_RGB   red, green, blue
 *   SCT_CMYK  cyan, magenta, yellow, black ink amounts, 255 full ink
 * Resolutions are pixels per inch, 0 where a file states none.
 */
#ifndef SCT_SCT_H
#define SCT_SCT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SCT_API __attribute__((visibility("default")))
#else
#define SCT_API
#endif

#define SCT_VERSION_MAJOR 0
#define SCT_VERSION_MINOR 1
#define SCT_VERSION_PATCH 0

/* "0.1.0", the library's own version. */
SCT_API const char* sct_version(void);

typedef enum sct_status {
  SCT_OK = 0,
  SCT_ERROR_ARGUMENT = 1, /* a null pointer or a value out of range */
  SCT_ERROR_FILE = 2,     /* a file cannot be opened, read or written */
  SCT_ERROR_FORMAT = 3,   /* not a picture libsct reads, or damaged */
  SCT_ERROR_EXISTS = 4,   /* the output exists and may not be replaced */
  SCT_ERROR_MEMORY = 5,   /* the image does not fit the memory at hand */
  SCT_ERROR_SETUP = 6     /* the filter module, the format library or a
                             colour profile cannot be used */
} sct_status;

/* What went wrong, for a person: the file, the fault and where. */
typedef struct sct_error sct_error;
SCT_API const char* sct_error_message(const sct_error* error);
SCT_API sct_status sct_error_status(const sct_error* error);
SCT_API void sct_error_free(sct_error* error);

typedef enum sct_format {
  SCT_FORMAT_UNKNOWN = 0,
  SCT_FORMAT_SCT = 1,
  SCT_FORMAT_TIFF = 2,
  SCT_FORMAT_PNG = 3,
  SCT_FORMAT_JPEG = 4,
  SCT_FORMAT_PPM = 5,
  SCT_FORMAT_PGM = 6,
  SCT_FORMAT_PNM = 7
} sct_format;

typedef enum sct_colour_model {
  SCT_GRAY = 1,
  SCT_RGB = 3,
  SCT_CMYK = 4
} sct_colour_model;

/* Options, for reads, writes and conversions alike: an object with a
 * setter each, so that a new option never changes what a program was
 * built against. A setter returns SCT_ERROR_ARGUMENT for a value it does
 * not take, and the object keeps its earlier value. */
typedef struct sct_options sct_options;
SCT_API sct_options* sct_options_new(void);
SCT_API void sct_options_free(sct_options* options);
/* The output's format whatever its name says. */
SCT_API sct_status sct_options_set_format(sct_options* options,
                                          sct_format format);
/* Replace an existing output (the default, 1) or fail with
 * SCT_ERROR_EXISTS (0). An output appears only when complete either way. */
SCT_API sct_status sct_options_set_replace(sct_options* options, int replace);
/* Pixels per inch for outputs that carry a resolution, 1 to 100000;
 * 0 and 0 keep the input's. */
SCT_API sct_status sct_options_set_resolution(sct_options* options,
                                              int32_t x_ppi, int32_t y_ppi);
/* CMYK stays CMYK in a TIFF output (SCT keeps it by itself). */
SCT_API sct_status sct_options_set_keep_cmyk(sct_options* options, int keep);
/* SCT output in three separations whatever the image is. */
SCT_API sct_status sct_options_set_rgb(sct_options* options, int rgb);
/* Convert an SCT input whose data area ends early, its rows black. */
SCT_API sct_status sct_options_set_allow_truncated(sct_options* options,
                                                   int allow);
/* Read SCT headers leniently: a units byte other than 0 or 1, mask bytes
 * that disagree with the separation count, a number field without "+". */
SCT_API sct_status sct_options_set_lenient(sct_options* options, int lenient);
/* The SCT name field (at most 79 bytes); NULL: the output's base name. */
SCT_API sct_status sct_options_set_name(sct_options* options,
                                        const char* name);
/* JPEG quality, 1 to 100 (default 90). */
SCT_API sct_status sct_options_set_quality(sct_options* options,
                                           int quality);
/* PNG and deflate TIFF level, 1 to 9 (default 6). */
SCT_API sct_status sct_options_set_compression_level(sct_options* options,
                                                     int level);
/* TIFF compression: "none", "deflate" (the default), "zip" or "lzw". */
SCT_API sct_status sct_options_set_compression(sct_options* options,
                                               const char* compression);
/* sct_read gives a CMYK file's pixels as RGB (0, the default: as inks),
 * converted as `sct convert` converts them to PNG: by the plain formula,
 * the note sink told so. Gray and RGB files read as they are. */
SCT_API sct_status sct_options_set_read_cmyk_as_rgb(sct_options* options,
                                                    int as_rgb);
/* Gray output from RGB or CMYK (1), as `sct convert --gray` makes it:
 * through the input's profile or sRGB, CMYK through the CMYK profile or the
 * plain formula. Excludes set_rgb and set_keep_cmyk; a conversion with both
 * fails with SCT_ERROR_ARGUMENT. */
SCT_API sct_status sct_options_set_gray(sct_options* options, int gray);
/* The ICC profile CMYK inks are turned into RGB through, and which CMYK
 * kept as CMYK carries (`--cmyk-profile`); NULL or "": the plain formula.
 * A profile that cannot be read fails the call that uses it. */
SCT_API sct_status sct_options_set_cmyk_profile(sct_options* options,
                                                const char* path);
/* Remarks a conversion makes that are no failure ("alpha channel
 * dropped"), told to `sink` as they come; NULL: none. */
typedef void (*sct_note_sink)(void* context, const char* path,
                              const char* note);
SCT_API sct_status sct_options_set_notes(sct_options* options,
                                         sct_note_sink sink, void* context);

/* What sct_probe tells. The caller sets `size` to sizeof(sct_info); a later
 * libsct fills only what a structure of that size holds. */
typedef struct sct_info {
  uint32_t size;
  sct_format format;
  int32_t width;
  int32_t height;
  sct_colour_model colour_model;
  double x_resolution;
  double y_resolution;
  /* SCT files: the separation count, whether the loader reads padded
   * lines, and the data area against them. */
  int32_t separations;
  int32_t padded_lines;
  uint64_t data_bytes;
  uint64_t missing_bytes;
  uint64_t trailing_bytes;
  char name[81]; /* the header's name field, NUL-terminated */
} sct_info;

/* What `path` holds. SCT files are probed from their header; the other
 * formats are read. */
SCT_API sct_status sct_probe(const char* path, const sct_options* options,
                             sct_info* info, sct_error** error);

/* An image in memory, rows of `stride` bytes, top first. */
typedef struct sct_image {
  int32_t width;
  int32_t height;
  sct_colour_model colour_model;
  int32_t channels; /* 1, 3 or 4 */
  size_t stride;
  uint8_t* samples;
  double x_resolution;
  double y_resolution;
  const uint8_t* icc_profile; /* the file's ICC profile, or NULL */
  size_t icc_profile_size;
  void* internal; /* the library's; a caller leaves it alone */
} sct_image;

/* A new image of `width` x `height` in `model`, its samples 0, or NULL. */
SCT_API sct_image* sct_image_new(int32_t width, int32_t height,
                                 sct_colour_model model);
SCT_API void sct_image_free(sct_image* image);

/* `path` into a new image: gray stays gray, RGB RGB, CMYK CMYK inks. */
SCT_API sct_status sct_read(const char* path, const sct_options* options,
                            sct_image** image, sct_error** error);

/* `image` to `path`, its format by the name or the options; CMYK as
 * CMYK where the format holds it (SCT, TIFF). */
SCT_API sct_status sct_write(const sct_image* image, const char* path,
                             const sct_options* options, sct_error** error);

/* `input` to `output`, as `sct convert` converts them. */
SCT_API sct_status sct_convert(const char* input, const char* output,
                               const sct_options* options, sct_error** error);

/* Images by rows, for images that do not fit in memory.
 *
 *   sct_read_rows   a file's rows handed to the caller one at a time
 *   sct_write_rows  a file written from rows the caller gives one at a time
 *
 * Rows are laid out as an sct_image's rows (width x channels samples),
 * top first, each given once. Where a file can be read in row order (SCT,
 * PNG that is not interlaced, JPEG that is not progressive, Netpbm) only a
 * few rows are held, whatever the image's size; any other file is read
 * whole first. Every output is written from a few rows at a time, except
 * that set_gray makes the whole image first. */

/* Hears row `index` of an image being read: `row` holds the row, valid
 * only during the call. Return 0 to go on; any other value ends the read,
 * which then returns SCT_OK and says no more. */
typedef int (*sct_row_reader)(void* context, int32_t index,
                              const uint8_t* row);

/* Reads `path` as sct_read does, telling each row to `rows`. `info` (its
 * `size` set by the caller, as for sct_probe) is filled with the image's
 * format, size, colour model and resolution before the first row. */
SCT_API sct_status sct_read_rows(const char* path, const sct_options* options,
                                 sct_info* info, sct_row_reader rows,
                                 void* context, sct_error** error);

/* Asked for row `index` of an image being written, from the top: fill
 * `row` with its samples. Return 0 to go on; any other value ends the write,
 * which then leaves no file and returns SCT_ERROR_ARGUMENT. */
typedef int (*sct_row_writer)(void* context, int32_t index, uint8_t* row);

/* Writes an image of `width` x `height` in `model` to `path` as sct_write
 * does, asking `rows` for each row; the resolution is `x_ppi` by `y_ppi`
 * (0 and 0: none). The file appears only once every row is written. */
SCT_API sct_status sct_write_rows(const char* path, int32_t width,
                                  int32_t height, sct_colour_model model,
                                  double x_ppi, double y_ppi,
                                  const sct_options* options,
                                  sct_row_writer rows, void* context,
                                  sct_error** error);

#ifdef __cplusplus
}
#endif

#endif
