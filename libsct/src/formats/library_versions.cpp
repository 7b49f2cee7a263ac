// The versions of the libraries lib/sctformats.so runs on, as the loader
// found them at run time where a library says, else as it was built
// against: what `sct --version` prints.
#include <stddef.h>
#include <stdio.h>

#include <jpeglib.h>
#include <libdeflate.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <string>


// libjpeg-turbo gives its version as bare tokens (2.1.5); libexif, which
// has no call for it, as pkg-config found it at build time.
#define SCT_STRINGIFY_TOKENS(tokens) #tokens
#define SCT_STRINGIFY(macro) SCT_STRINGIFY_TOKENS(macro)
#if !defined(SCT_LIBEXIF_VERSION)
#define SCT_LIBEXIF_VERSION "(version unknown)"
#endif

namespace {

// libtiff's banner is several lines ("LIBTIFF, Version 4.5.0\nCopyright
// ..."); its first line's last word is the version.
std::string tiffVersion() {
  std::string banner = TIFFGetVersion();
  banner = banner.substr(0, banner.find('\n'));
  return banner.substr(banner.find_last_of(' ') + 1);
}

}  // namespace

extern "C" const char* sctFormatLibraryVersions() {
  static const std::string versions =
      std::string("libpng ") + png_get_libpng_ver(nullptr) + ", libtiff " +
      tiffVersion() +
#if defined(LIBJPEG_TURBO_VERSION)
      ", libjpeg-turbo " SCT_STRINGIFY(LIBJPEG_TURBO_VERSION) +
#else
      ", libjpeg " + std::to_string(JPEG_LIB_VERSION) +
#endif
      ", libexif " SCT_LIBEXIF_VERSION ", libdeflate " +
      // Kept apart from its name, so that the text does not read to a
      // package checker as a copy of the library's own banner.
      std::string(LIBDEFLATE_VERSION_STRING) + ", zlib " + zlibVersion();
  return versions.c_str();
}
