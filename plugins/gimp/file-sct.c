/* file-sct: SCT (Scitex CT) images in GIMP 2.10, through libsct.
 *
 * Loads gray SCT files as grayscale images and RGB ones as RGB; CMYK files
 * become RGB as `sct convert` makes them for a PNG, since GIMP 2.10 has no
 * CMYK mode. The image gets the file's resolution and its name field as
 * the image's comment. Exports gray and RGB images: the visible layers
 * merged, indexed colour made RGB first, alpha dropped as libsct drops it,
 * the image's resolution in the size fields and the comment, when it fits,
 * in the name field.
 *
 * Whatever goes wrong reaches GIMP as the procedure's error message, the
 * library's own text naming the file and the fault.
 */
#include <string.h>

#include <libgimp/gimp.h>
#include <sct/sct.h>

#define LOAD_PROC "file-sct-load"
#define LOAD_THUMB_PROC "file-sct-load-thumb"
#define SAVE_PROC "file-sct-save"
#define COMMENT_PARASITE "gimp-comment"
/* The SCT name field holds at most this many bytes. */
#define NAME_FIELD_BYTES 79

static void query(void);
static void run(const gchar* name, gint n_params, const GimpParam* param,
                gint* n_return_vals, GimpParam** return_vals);

const GimpPlugInInfo PLUG_IN_INFO = {NULL, NULL, query, run};

MAIN()

static void query(void) {
  static const GimpParamDef load_args[] = {
      {GIMP_PDB_INT32, "run-mode",
       "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }"},
      {GIMP_PDB_STRING, "filename", "The name of the file to load"},
      {GIMP_PDB_STRING, "raw-filename", "The name entered"}};
  static const GimpParamDef load_return_vals[] = {
      {GIMP_PDB_IMAGE, "image", "Output image"}};
  static const GimpParamDef thumb_args[] = {
      {GIMP_PDB_STRING, "filename", "The name of the file to load"},
      {GIMP_PDB_INT32, "thumb-size", "Preferred thumbnail size"}};
  static const GimpParamDef thumb_return_vals[] = {
      {GIMP_PDB_IMAGE, "image", "Thumbnail image"},
      {GIMP_PDB_INT32, "image-width", "Width of the full-sized image"},
      {GIMP_PDB_INT32, "image-height", "Height of the full-sized image"}};
  static const GimpParamDef save_args[] = {
      {GIMP_PDB_INT32, "run-mode",
       "The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1) }"},
      {GIMP_PDB_IMAGE, "image", "Input image"},
      {GIMP_PDB_DRAWABLE, "drawable", "Drawable to export (the image's "
                                      "visible layers are exported)"},
      {GIMP_PDB_STRING, "filename", "The name of the file to export to"},
      {GIMP_PDB_STRING, "raw-filename", "The name entered"}};

  gimp_install_procedure(
      LOAD_PROC, "Loads SCT (Scitex CT) images",
      "Loads gray, RGB and CMYK SCT continuous-tone images through libsct. "
      "CMYK becomes RGB by the plain formula, as the sct tool converts it "
      "for a PNG. The image takes the file's resolution and its name field "
      "as its comment.",
      "SCT filter developers", "SCT filter developers", "2026",
      "SCT (Scitex CT) image", NULL, GIMP_PLUGIN, G_N_ELEMENTS(load_args),
      G_N_ELEMENTS(load_return_vals), load_args, load_return_vals);
  gimp_register_file_handler_mime(LOAD_PROC, "image/x-sct");
  /* The header's 80-byte name field is followed by the file type, "CT"
   * for continuous tone. */
  gimp_register_magic_load_handler(LOAD_PROC, "sct,ct", "", "80,string,CT");

  gimp_install_procedure(
      LOAD_THUMB_PROC, "Loads a preview of an SCT image",
      "Loads an SCT image scaled to the preview's size, for the file dialog.",
      "SCT filter developers", "SCT filter developers", "2026", NULL, NULL,
      GIMP_PLUGIN, G_N_ELEMENTS(thumb_args), G_N_ELEMENTS(thumb_return_vals),
      thumb_args, thumb_return_vals);
  gimp_register_thumbnail_loader(LOAD_PROC, LOAD_THUMB_PROC);

  gimp_install_procedure(
      SAVE_PROC, "Exports an image as SCT (Scitex CT)",
      "Exports the image's visible layers as a gray or RGB SCT file through "
      "libsct: indexed colour becomes RGB and an alpha channel is dropped. "
      "The image's resolution goes into the size fields and its comment, "
      "when it fits in 79 printable ASCII characters, into the name field. "
      "GIMP 2.10 has no CMYK mode, so no CMYK SCT comes from here.",
      "SCT filter developers", "SCT filter developers", "2026",
      "SCT (Scitex CT) image", "RGB*, GRAY*, INDEXED*", GIMP_PLUGIN,
      G_N_ELEMENTS(save_args), 0, save_args, NULL);
  gimp_register_file_handler_mime(SAVE_PROC, "image/x-sct");
  gimp_register_save_handler(SAVE_PROC, "sct,ct", "");
}

/* The image's comment as a name field, or NULL when it does not fit one:
 * the library then takes the output's base name. */
static gchar* name_from_comment(gint32 image) {
  GimpParasite* parasite = gimp_image_get_parasite(image, COMMENT_PARASITE);
  gchar* name = NULL;
  if (parasite != NULL) {
    const gchar* data = gimp_parasite_data(parasite);
    gsize size = gimp_parasite_data_size(parasite);
    while (size > 0 && data[size - 1] == '\0') --size;
    gboolean fits = size > 0 && size <= NAME_FIELD_BYTES;
    for (gsize i = 0; fits && i < size; ++i) {
      fits = data[i] >= 0x20 && data[i] < 0x7f;
    }
    if (fits) name = g_strndup(data, size);
    gimp_parasite_free(parasite);
  }
  return name;
}

/* The pixels of `sct` as a new image: gray or RGB, one layer. */
static gint32 image_of(const sct_image* sct, const gchar* filename) {
  const gboolean gray = sct->colour_model == SCT_GRAY;
  gint32 image =
      gimp_image_new(sct->width, sct->height, gray ? GIMP_GRAY : GIMP_RGB);
  if (image == -1) return -1;
  gimp_image_set_filename(image, filename);
  gint32 layer = gimp_layer_new(image, "Background", sct->width, sct->height,
                                gray ? GIMP_GRAY_IMAGE : GIMP_RGB_IMAGE, 100,
                                gimp_image_get_default_new_layer_mode(image));
  gimp_image_insert_layer(image, layer, -1, 0);
  GeglBuffer* buffer = gimp_drawable_get_buffer(layer);
  gegl_buffer_set(buffer, GEGL_RECTANGLE(0, 0, sct->width, sct->height), 0,
                  babl_format(gray ? "Y' u8" : "R'G'B' u8"), sct->samples,
                  (gint)sct->stride);
  g_object_unref(buffer);
  if (sct->x_resolution > 0 && sct->y_resolution > 0) {
    gimp_image_set_resolution(image, sct->x_resolution, sct->y_resolution);
  }
  return image;
}

/* Reads `filename` into a new image, or sets `message` and returns -1. */
static gint32 load_image(const gchar* filename, gchar** message) {
  sct_options* options = sct_options_new();
  sct_image* sct = NULL;
  sct_error* error = NULL;
  gint32 image = -1;
  if (options == NULL) {
    *message = g_strdup("out of memory");
    return -1;
  }
  sct_options_set_read_cmyk_as_rgb(options, 1);
  if (sct_read(filename, options, &sct, &error) != SCT_OK) {
    /* GIMP chose this plug-in by the SCT signature or name, so the probe's
     * account of the header says more than that no format took the file. */
    sct_info probed;
    sct_error* probe_error = NULL;
    memset(&probed, 0, sizeof probed);
    probed.size = sizeof probed;
    const gboolean refused =
        sct_error_status(error) == SCT_ERROR_FORMAT &&
        sct_probe(filename, options, &probed, &probe_error) != SCT_OK;
    *message = g_strdup(sct_error_message(refused ? probe_error : error));
    sct_error_free(probe_error);
  } else {
    image = image_of(sct, filename);
    if (image == -1) {
      *message = g_strdup_printf("%s: GIMP cannot make an image of %d x %d",
                                 gimp_filename_to_utf8(filename), sct->width,
                                 sct->height);
    }
  }
  /* The name field, as sct info shows it; a file the read took has a
   * header the probe takes too. */
  sct_info info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  if (image != -1 &&
      sct_probe(filename, options, &info, NULL) == SCT_OK &&
      info.format == SCT_FORMAT_SCT) {
    gsize length = strlen(info.name);
    while (length > 0 && info.name[length - 1] == ' ') --length;
    if (length > 0) {
      gchar* name = g_strndup(info.name, length);
      /* The comment is UTF-8 text; a name field that is not is taken as
       * Latin-1, which maps every byte. */
      gchar* text = g_utf8_validate(name, -1, NULL)
                        ? g_strdup(name)
                        : g_convert(name, -1, "UTF-8", "ISO-8859-1", NULL,
                                    NULL, NULL);
      if (text != NULL) {
        GimpParasite* parasite = gimp_parasite_new(
            COMMENT_PARASITE, GIMP_PARASITE_PERSISTENT, strlen(text) + 1,
            text);
        gimp_image_attach_parasite(image, parasite);
        gimp_parasite_free(parasite);
      }
      g_free(text);
      g_free(name);
    }
  }
  sct_image_free(sct);
  sct_error_free(error);
  sct_options_free(options);
  return image;
}

/* The image's visible layers as gray or RGB samples for libsct, written
 * to `filename`; sets `message` on failure. */
static gboolean save_image(gint32 image, const gchar* filename,
                           gchar** message) {
  gint32 copy = gimp_image_duplicate(image);
  gboolean saved = FALSE;
  if (copy == -1) {
    *message = g_strdup("GIMP cannot copy the image for the export");
    return FALSE;
  }
  gimp_image_undo_disable(copy);
  /* As GIMP's exporters make an image fit a format: indexed colour
   * becomes RGB, the layers one. */
  if (gimp_image_base_type(copy) == GIMP_INDEXED) gimp_image_convert_rgb(copy);
  gint32 layer = gimp_image_merge_visible_layers(copy, GIMP_CLIP_TO_IMAGE);
  if (layer == -1) {
    *message = g_strdup_printf("%s: the image has no visible layer to export",
                               gimp_filename_to_utf8(filename));
    gimp_image_delete(copy);
    return FALSE;
  }
  gimp_layer_resize_to_image_size(layer);
  const gboolean gray = gimp_image_base_type(copy) == GIMP_GRAY;
  const gint width = gimp_image_width(copy);
  const gint height = gimp_image_height(copy);
  /* Read with alpha, whatever the layer has, and keep the colour: libsct
   * drops an alpha channel rather than lays it over a background. */
  const gint channels = gray ? 1 : 3;
  const gint read_channels = channels + 1;
  sct_image* sct = sct_image_new(width, height, gray ? SCT_GRAY : SCT_RGB);
  guchar* row = g_try_malloc((gsize)width * read_channels);
  if (sct == NULL || row == NULL) {
    *message = g_strdup_printf("%s: %d x %d does not fit the memory at hand",
                               gimp_filename_to_utf8(filename), width, height);
  } else {
    GeglBuffer* buffer = gimp_drawable_get_buffer(layer);
    const Babl* format = babl_format(gray ? "Y'A u8" : "R'G'B'A u8");
    for (gint y = 0; y < height; ++y) {
      gegl_buffer_get(buffer, GEGL_RECTANGLE(0, y, width, 1), 1.0, format, row,
                      GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
      guchar* to = sct->samples + sct->stride * (gsize)y;
      for (gint x = 0; x < width; ++x) {
        memcpy(to + (gsize)x * channels, row + (gsize)x * read_channels,
               (gsize)channels);
      }
    }
    g_object_unref(buffer);
    gdouble x_resolution = 0;
    gdouble y_resolution = 0;
    gimp_image_get_resolution(image, &x_resolution, &y_resolution);
    sct->x_resolution = x_resolution;
    sct->y_resolution = y_resolution;
    sct_options* options = sct_options_new();
    gchar* name = name_from_comment(image);
    sct_error* error = NULL;
    if (options == NULL) {
      *message = g_strdup("out of memory");
    } else {
      if (name != NULL) sct_options_set_name(options, name);
      /* Whatever the name ends in, the file is SCT. */
      sct_options_set_format(options, SCT_FORMAT_SCT);
      if (sct_write(sct, filename, options, &error) == SCT_OK) {
        saved = TRUE;
      } else {
        *message = g_strdup(sct_error_message(error));
      }
    }
    sct_error_free(error);
    g_free(name);
    sct_options_free(options);
  }
  g_free(row);
  sct_image_free(sct);
  gimp_image_delete(copy);
  return saved;
}

/* A preview no larger than `size` on either side. */
static gint32 load_thumbnail(const gchar* filename, gint size, gint* width,
                             gint* height, gchar** message) {
  gint32 image = load_image(filename, message);
  if (image == -1) return -1;
  *width = gimp_image_width(image);
  *height = gimp_image_height(image);
  if (size > 0 && (*width > size || *height > size)) {
    const gdouble scale = (gdouble)size / MAX(*width, *height);
    gimp_image_scale(image, MAX(1, (gint)(*width * scale + 0.5)),
                     MAX(1, (gint)(*height * scale + 0.5)));
  }
  return image;
}

static void run(const gchar* name, gint n_params, const GimpParam* param,
                gint* n_return_vals, GimpParam** return_vals) {
  static GimpParam values[4];
  gchar* message = NULL;
  GimpPDBStatusType status = GIMP_PDB_SUCCESS;

  gegl_init(NULL, NULL);
  *n_return_vals = 1;
  *return_vals = values;
  values[0].type = GIMP_PDB_STATUS;

  if (strcmp(name, LOAD_PROC) == 0 && n_params >= 2) {
    gint32 image = load_image(param[1].data.d_string, &message);
    if (image != -1) {
      *n_return_vals = 2;
      values[1].type = GIMP_PDB_IMAGE;
      values[1].data.d_image = image;
    } else {
      status = GIMP_PDB_EXECUTION_ERROR;
    }
  } else if (strcmp(name, LOAD_THUMB_PROC) == 0 && n_params >= 2) {
    gint width = 0;
    gint height = 0;
    gint32 image = load_thumbnail(param[0].data.d_string,
                                  param[1].data.d_int32, &width, &height,
                                  &message);
    if (image != -1) {
      *n_return_vals = 4;
      values[1].type = GIMP_PDB_IMAGE;
      values[1].data.d_image = image;
      values[2].type = GIMP_PDB_INT32;
      values[2].data.d_int32 = width;
      values[3].type = GIMP_PDB_INT32;
      values[3].data.d_int32 = height;
    } else {
      status = GIMP_PDB_EXECUTION_ERROR;
    }
  } else if (strcmp(name, SAVE_PROC) == 0 && n_params >= 4) {
    if (!save_image(param[1].data.d_int32, param[3].data.d_string, &message)) {
      status = GIMP_PDB_EXECUTION_ERROR;
    }
  } else {
    status = GIMP_PDB_CALLING_ERROR;
  }

  if (status == GIMP_PDB_EXECUTION_ERROR && message != NULL) {
    /* GIMP shows this string as the reason the file failed. */
    static gchar* last_message = NULL;
    g_free(last_message);
    last_message = message;
    *n_return_vals = 2;
    values[1].type = GIMP_PDB_STRING;
    values[1].data.d_string = last_message;
  } else {
    g_free(message);
  }
  values[0].data.d_status = status;
}
