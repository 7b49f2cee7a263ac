// ICC profiles made by the tests themselves with lcms2, so that no test
// depends on a profile downloaded from anywhere.
#ifndef TESTS_CLI_ICC_PROFILE_H
#define TESTS_CLI_ICC_PROFILE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace cli_test {

// Writes a CMYK output profile whose inks are a plain subtractive model
// with a slightly warm paper and a black that is not quite neutral, so
// that its colours differ visibly from the tool's own formula. Returns
// false when lcms2 cannot build or save it.
bool writeCmykProfile(const std::string& path);

// Writes lcms2's sRGB profile.
bool writeSrgbProfile(const std::string& path);

// What lcms2 itself makes of `inks` (C, M, Y, K, 255 full ink) with the
// CMYK profile at `cmykProfile` into sRGB: R, G, B per pixel.
std::vector<uint8_t> lcmsCmykToSrgb(const std::string& cmykProfile,
                                    const std::vector<uint8_t>& inks,
                                    int intent);

// The ICC profile a TIFF file embeds; empty when it embeds none. Fails the
// test when the file is no TIFF libtiff opens.
std::vector<uint8_t> tiffProfile(const std::string& path);

}  // namespace cli_test

#endif
