/* libsct: SCT (Scitex CT) images, and the TIFF, PNG, JPEG and Netpbm files
 * they are converted to and from, for any program.
 *
 *   sct_probe    what a file holds: its format, size, colour model and
 *                resolution, and for SCT what its header and data area say
 *   sct_read     a file into an image in memory
 *   sct_write    an image in memory to a file of any of the formats
 *   sct_convert  one file to another, as `sct convert` does it
 *
 * and what the `sct` tool is built on: sct_describe (a file as `sct info`
 * prints it), sct_batch_* (many conversions at once), sct_write_testcard,
 * sct_write_thumbnail, sct_versions, sct_watch_interrupts, and the names of
 * formats and of the options' words.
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
#include <stdio.h>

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
/* What a conversion kept and changed in more detail, as `sct convert -v`
 * says it (which profiles a CMYK file went through), told to `sink`;
 * NULL: none. */
SCT_API sct_status sct_options_set_details(sct_options* options,
                                           sct_note_sink sink, void* context);
/* RGB and gray become CMYK through the CMYK output profile at `path` (a
 * press's), as `--separate`; NULL or "": no separation. Excludes set_rgb
 * and set_gray. Like set_gray and set_rgb_profile, it applies to writes,
 * conversions and batches; sct_read and sct_probe keep what the file
 * holds. */
SCT_API sct_status sct_options_set_separation_profile(sct_options* options,
                                                      const char* path);
/* The ICC profile of RGB output (default sRGB): CMYK becomes RGB in it,
 * RGB in another profile is converted into it. NULL or "": sRGB. */
SCT_API sct_status sct_options_set_rgb_profile(sct_options* options,
                                               const char* path);
/* The profile of inputs of its colour space that embed none. NULL or "":
 * sRGB for gray and RGB, the plain formula for CMYK. */
SCT_API sct_status sct_options_set_input_profile(sct_options* options,
                                                 const char* path);
/* The rendering intent of conversions through profiles: "perceptual" (the
 * default), "relative", "saturation" or "absolute", in any letter case;
 * NULL: the default, as if never set. */
SCT_API sct_status sct_options_set_intent(sct_options* options,
                                          const char* intent);
/* Map the source's black onto the destination's in conversions through
 * profiles (1), or not (0, the default). */
SCT_API sct_status sct_options_set_black_point_compensation(
    sct_options* options, int compensate);
/* Neither use nor carry over a profile an input embeds (1). */
SCT_API sct_status sct_options_set_ignore_embedded_profiles(
    sct_options* options, int ignore);
/* Lay an alpha channel over a colour instead of dropping it: "white",
 * "black", "gray" ("grey"), "red", "green", "blue", "yellow", "cyan",
 * "magenta" in any letter case, "#rrggbb" or "#rgb"; NULL: drop it. */
SCT_API sct_status sct_options_set_background(sct_options* options,
                                              const char* colour);
/* JPEG chroma sampling: "444", "422", "420" (or "4:4:4", ...); NULL: 4:4:4
 * from quality 90 up, 4:2:0 below. */
SCT_API sct_status sct_options_set_sampling(sct_options* options,
                                            const char* sampling);
/* Which lines an SCT input's data area holds, whatever it says: "padded"
 * or "unpadded"; NULL: as the data area tells (the default). */
SCT_API sct_status sct_options_set_line_layout(sct_options* options,
                                               const char* layout);
/* The threads one conversion's PNG or deflate TIFF compression may use,
 * the calling one among them, 1 to 1024 (default 1). The file is the same
 * whatever the count. */
SCT_API sct_status sct_options_set_threads(sct_options* options,
                                           unsigned threads);
/* The filter module SCT files are read and written through; NULL or "":
 * sctfilter.so beside the library. Each module is loaded once for the
 * process, the first time a call needs it. */
SCT_API sct_status sct_options_set_module(sct_options* options,
                                          const char* path);

/* Names. Text the library gives is freed with sct_free. */
SCT_API void sct_free(void* text);
/* The format a word names: "tif", ".TIF", "jpeg", "sct"; SCT_FORMAT_UNKNOWN
 * for any other. */
SCT_API sct_format sct_format_named(const char* word);
/* The format an output named `path` is written in, by its extension. An
 * unknown one fails with SCT_ERROR_ARGUMENT: "photo.xyz: unknown output
 * format '.xyz'; known: .sct, .ct, ...". */
SCT_API sct_status sct_output_format(const char* path, sct_format* format,
                                     sct_error** error);
/* ".sct, .ct, .png, ...": the extensions outputs are known by. */
SCT_API const char* sct_format_extensions(void);
/* 1 when files of `format` hold CMYK inks (SCT, TIFF, JPEG), else 0. */
SCT_API int sct_format_holds_cmyk(sct_format format);
/* A file name as messages show it: UTF-8 as it is, every other byte as
 * "\xE9". NULL when out of memory. */
SCT_API char* sct_printable_name(const char* name);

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

/* What `sct info` prints of `path`: one line of text (`json` 0), or one
 * JSON object (`json` 1), without a newline, in `*text` (free it with
 * sct_free). "-" is standard input, read once; the text calls it
 * "standard input", the object keeps "-". The options' lenient reading,
 * line layout and module apply; each deviation a lenient read accepted is
 * told to the note sink ("byte 1024 (units) is 2: read as millimetres").
 * A file that is not an accepted SCT file fails with SCT_ERROR_FORMAT, or
 * SCT_ERROR_FILE when it cannot be opened, its message saying why ("photo
 * .png: a PNG image, not SCT; `sct convert` reads it"); in JSON `*text`
 * then holds the object that says so too. SCT_ERROR_SETUP: the module
 * cannot be loaded, and no file can be described. */
SCT_API sct_status sct_describe(const char* path, const sct_options* options,
                                int json, char** text, sct_error** error);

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

/* A test picture of `width` x `height` pixels (1 to 1000000) to `path`:
 * eight bars above four ramps, gray, RGB or CMYK inks, at the options'
 * resolution and format; "-" is standard output (its format from the
 * options). SCT_ERROR_MEMORY when it does not fit in memory. */
SCT_API sct_status sct_write_testcard(const char* path, int32_t width,
                                      int32_t height, sct_colour_model model,
                                      const sct_options* options,
                                      sct_error** error);

/* `input`, read as sct_convert reads it, to `output` as a PNG that fits in
 * `size` x `size` pixels (1 to 4096), its aspect kept, each pixel the
 * average of those it covers; gray stays gray, CMYK becomes RGB by the
 * plain formula. Only the options' module applies. */
SCT_API sct_status sct_write_thumbnail(const char* input, const char* output,
                                       int32_t size,
                                       const sct_options* options,
                                       sct_error** error);

/* Many conversions at once, as `sct convert` runs them: each file fails or
 * succeeds alone, "sct: FILE: problem" on the messages stream; notes of
 * several files come once all are done, a note every file shares once with
 * their number; a progress line is drawn when the stream is a terminal;
 * the conversions at once hold no more memory than the machine has, or
 * than SCT_MEMORY_LIMIT says. Before any file is touched, a job whose
 * output is one of the inputs (by path or by the file itself) or the
 * output of an earlier job is refused and counts as failed. */
typedef struct sct_batch sct_batch;
SCT_API sct_batch* sct_batch_new(void);
SCT_API void sct_batch_free(sct_batch* batch);
/* A job; `output` NULL: the input's name with the extension of
 * sct_batch_set_outputs. */
SCT_API sct_status sct_batch_add(sct_batch* batch, const char* input,
                                 const char* output);
/* Outputs of jobs added without one: the input's name with `extension`
 * (".tif"), in `directory` (made when missing, once the profiles have been
 * read) when it is not NULL, else beside the input. */
SCT_API sct_status sct_batch_set_outputs(sct_batch* batch,
                                         const char* extension,
                                         const char* directory);
/* Conversions at the same time, 1 to 1024; 0 (the default): one per
 * core. Their threads are shared out for the compression of each. */
SCT_API sct_status sct_batch_set_jobs(sct_batch* batch, unsigned jobs);
typedef enum sct_verbosity {
  SCT_QUIET = 0,   /* errors only */
  SCT_NORMAL = 1,  /* errors, notes, the progress line (the default) */
  SCT_VERBOSE = 2  /* also a line per file, details and the summary */
} sct_verbosity;
SCT_API sct_status sct_batch_set_verbosity(sct_batch* batch,
                                           sct_verbosity verbosity);
/* Where messages go (NULL, the default: stderr). */
SCT_API sct_status sct_batch_set_messages(sct_batch* batch, FILE* stream);
/* The summary line ("sct: 3 converted, 0 failed, 0 skipped, 0.12 s") also
 * at normal verbosity (1, the default), or only when verbose (0). */
SCT_API sct_status sct_batch_set_summary(sct_batch* batch, int summary);

typedef struct sct_batch_result {
  uint32_t size; /* the caller sets sizeof(sct_batch_result) */
  uint64_t converted;
  uint64_t failed;
  uint64_t skipped; /* outputs that existed and were kept */
  double seconds;
} sct_batch_result;

/* Runs every job with `options`. SCT_OK once the jobs ran, whatever became
 * of each (`result` counts them); before any file is touched it fails with
 * SCT_ERROR_ARGUMENT when SCT_MEMORY_LIMIT is not a size, SCT_ERROR_SETUP
 * when a profile cannot be used, SCT_ERROR_FILE when the output folder
 * cannot be made. The batch says the notes and details itself, on its
 * messages stream: the options' sinks are not called. */
SCT_API sct_status sct_batch_run(sct_batch* batch, const sct_options* options,
                                 sct_batch_result* result, sct_error** error);

/* For a program that wants SIGINT, SIGTERM and SIGHUP to leave no partial
 * output: installs a handler for them. Until something needs clean-up, a
 * signal ends the process at once, "sct: interrupted" on standard error
 * and 128 + the signal its exit status (an output still
 * being written has no name yet and vanishes with it). The first hidden
 * temporary name, scratch file or batch that reports its progress starts a
 * thread of the library's that waits for them instead, removes every
 * pending output, lets the batch say how far it came, and then ends the
 * process the same way. Call it first in main, before any thread starts. */
SCT_API void sct_watch_interrupts(void);

/* What a bug report needs, two lines: "module: PATH" (the options' module
 * as the loader finds it, with why it cannot be used if so) and
 * "libraries: libpng 1.6.39, ..." (the format libraries and the ICC
 * engine), each ending in a newline, in `*text` (free it with sct_free). */
SCT_API sct_status sct_versions(const sct_options* options, char** text,
                                sct_error** error);

/* Images by rows, for images that do not fit in memory.
 *
 *   sct_read_rows   a file's rows handed to the caller one at a time
 *   sct_write_rows  a file written from rows the caller gives one at a time
 *
 * Rows are laid out as an sct_image's rows (width x channels samples),
 * top first, each given once. Where a file can be read in row order (SCT,
 * PNG that is not interlaced, JPEG that is not progressive, Netpbm) only a
 * few rows are held, whatever the image's size; any other file is read
 * whole first. Every output is written from a few rows at a time, made
 * gray row by row with set_gray. */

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
