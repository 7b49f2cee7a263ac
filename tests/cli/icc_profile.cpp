/*
 * Builds ICC profiles with lcms2 and gives the reference colours that the tool's output is
 * compared with. The CMYK profile is computed: one sampler turns inks into Lab, the other Lab into
 * inks, and lcms2 calls them for each grid node while addClut fills a table. Both samplers go
 * through sRGB with a pair of transforms handed over as cargo, which must stay open until both
 * tables are filled. Other functions save lcms2's sRGB profile, convert ink bytes with a saved
 * profile and read the profile out of a TIFF.
 */
#include "icc_profile.h"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <tiffio.h>

#include <algorithm>

namespace cli_test {

namespace {

// Lent to the samplers through lcms2's untyped cargo pointer; writeCmykProfile creates and deletes
// both handles.
struct Transforms {
  cmsHTRANSFORM rgbToLab;
  cmsHTRANSFORM labToRgb;
};

// CMYK ink amounts (16-bit) to encoded Lab: the light each channel lets
// through, on a paper that is not pure white, turned into Lab through sRGB.
cmsInt32Number sampleInksToLab(const cmsUInt16Number in[],
                               cmsUInt16Number out[], void* cargo) {
  const auto* transforms = static_cast<const Transforms*>(cargo);
  const double cyan = in[0] / 65535.0;
  const double magenta = in[1] / 65535.0;
  const double yellow = in[2] / 65535.0;
  const double black = in[3] / 65535.0;
  const double paper[3] = {0.98, 0.96, 0.90};
  // Full black alone gives 0.98 * 0.05 = 0.049 red, 0.96 * 0.07 = 0.067 green and 0.90 * 0.10 =
  // 0.09 blue, a dark tone leaning to blue. No factor reaches zero, so even four full inks leave
  // some light.
  const double rgb[3] = {
      paper[0] * (1 - 0.92 * cyan) * (1 - 0.95 * black) * (1 - 0.05 * magenta),
      paper[1] * (1 - 0.90 * magenta) * (1 - 0.93 * black) * (1 - 0.1 * cyan),
      paper[2] * (1 - 0.88 * yellow) * (1 - 0.90 * black) * (1 - 0.1 * magenta),
  };
  cmsCIELab lab;
  cmsDoTransform(transforms->rgbToLab, rgb, &lab, 1);
  cmsFloat2LabEncoded(out, &lab);
  return 1;
}

// Encoded Lab to inks: through sRGB, with the gray part given to black.
cmsInt32Number sampleLabToInks(const cmsUInt16Number in[],
                               cmsUInt16Number out[], void* cargo) {
  const auto* transforms = static_cast<const Transforms*>(cargo);
  cmsCIELab lab;
  cmsLabEncoded2Float(&lab, in);
  double rgb[3];
  cmsDoTransform(transforms->labToRgb, &lab, rgb, 1);
  double inks[3];
  for (int channel = 0; channel < 3; ++channel) {
    // The Lab grid holds colours outside sRGB, for which the double transform may return values
    // below 0 or above 1; unclamped, they could overflow the 16-bit casts below.
    inks[channel] = 1 - std::clamp(rgb[channel], 0.0, 1.0);
  }
  const double black = std::min({inks[0], inks[1], inks[2]});
  for (int channel = 0; channel < 3; ++channel) {
    // Inks 0.2, 0.5 and 0.8 give black 0.2 and leave 0, 0.375 and 0.75 for the colours. With black
    // at 1 the divisor would be zero, so full black carries no other ink.
    const double rest = black < 1 ? (inks[channel] - black) / (1 - black) : 0;
    out[channel] = static_cast<cmsUInt16Number>(rest * 65535 + 0.5);
  }
  out[3] = static_cast<cmsUInt16Number>(black * 65535 + 0.5);
  return 1;
}

bool addClut(cmsHPROFILE profile, cmsTagSignature tag, int inputs, int outputs,
             int points, cmsSAMPLER16 sampler, Transforms* transforms) {
  // A version 4 table is curves, grid, curves; the curves here do nothing.
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, inputs, outputs);
  if (pipeline == nullptr) return false;
  cmsStage* clut = cmsStageAllocCLut16bit(
      nullptr, static_cast<cmsUInt32Number>(points), inputs, outputs, nullptr);
  // The chain stops at the first failure, and a null stage makes the insertion fail too. Until the
  // last insertion succeeds the grid still belongs to this function, so made decides who frees it.
  bool made = clut != nullptr &&
              cmsStageSampleCLut16bit(clut, sampler, transforms, 0) &&
              cmsPipelineInsertStage(
                  pipeline, cmsAT_END,
                  cmsStageAllocToneCurves(nullptr, inputs, nullptr)) &&
              cmsPipelineInsertStage(pipeline, cmsAT_END, clut);
  if (made) {
    clut = nullptr;  // the pipeline owns it now
    made = cmsPipelineInsertStage(
               pipeline, cmsAT_END,
               cmsStageAllocToneCurves(nullptr, outputs, nullptr)) &&
           cmsWriteTag(profile, tag, pipeline) != 0;
  }
  if (clut != nullptr) cmsStageFree(clut);
  // cmsWriteTag stores its own copy, so the pipeline is freed whether or not the writing worked.
  cmsPipelineFree(pipeline);
  return made;
}

}  // namespace

bool writeCmykProfile(const std::string& path) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  Transforms transforms = {
      cmsCreateTransform(srgb, TYPE_RGB_DBL, lab, TYPE_Lab_DBL,
                         INTENT_RELATIVE_COLORIMETRIC, 0),
      cmsCreateTransform(lab, TYPE_Lab_DBL, srgb, TYPE_RGB_DBL,
                         INTENT_RELATIVE_COLORIMETRIC, 0)};
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  bool made = transforms.rgbToLab != nullptr &&
              transforms.labToRgb != nullptr && profile != nullptr;
  if (made) {
    // Comes before any tag is written, because lcms2 picks the stored type of a table by the
    // profile's version.
    cmsSetProfileVersion(profile, 4.3);
    cmsSetDeviceClass(profile, cmsSigOutputClass);
    cmsSetColorSpace(profile, cmsSigCmykData);
    cmsSetPCS(profile, cmsSigLabData);
    cmsSetHeaderRenderingIntent(profile, INTENT_PERCEPTUAL);
    cmsMLU* description = cmsMLUalloc(nullptr, 1);
    cmsMLUsetASCII(description, "en", "US", "sct test press");
    // Nine points on each of four inks make 6561 nodes, seventeen on each Lab axis 4913. The file
    // is saved only when every tag went in.
    made = cmsWriteTag(profile, cmsSigProfileDescriptionTag, description) &&
           cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ()) &&
           addClut(profile, cmsSigAToB0Tag, 4, 3, 9, sampleInksToLab,
                   &transforms) &&
           addClut(profile, cmsSigBToA0Tag, 3, 4, 17, sampleLabToInks,
                   &transforms) &&
           cmsSaveProfileToFile(profile, path.c_str());
    cmsMLUfree(description);
  }
  if (profile != nullptr) cmsCloseProfile(profile);
  if (transforms.rgbToLab != nullptr) cmsDeleteTransform(transforms.rgbToLab);
  if (transforms.labToRgb != nullptr) cmsDeleteTransform(transforms.labToRgb);
  cmsCloseProfile(lab);
  cmsCloseProfile(srgb);
  return made;
}

bool writeSrgbProfile(const std::string& path) {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  const bool saved =
      srgb != nullptr && cmsSaveProfileToFile(srgb, path.c_str());
  if (srgb != nullptr) cmsCloseProfile(srgb);
  return saved;
}

std::vector<uint8_t> lcmsCmykToSrgb(const std::string& cmykProfile,
                                    const std::vector<uint8_t>& inks,
                                    int intent) {
  std::vector<uint8_t> rgb(inks.size() / 4 * 3);
  cmsHPROFILE cmyk = cmsOpenProfileFromFile(cmykProfile.c_str(), "r");
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM transform =
      cmyk == nullptr
          ? nullptr
          : cmsCreateTransform(cmyk, TYPE_CMYK_8, srgb, TYPE_RGB_8,
                               static_cast<cmsUInt32Number>(intent), 0);
  if (transform != nullptr) {
    cmsDoTransform(transform, inks.data(), rgb.data(),
                   static_cast<cmsUInt32Number>(inks.size() / 4));
    cmsDeleteTransform(transform);
  } else {
    // An empty result marks failure: it cannot match the size of a converted picture.
    rgb.clear();
  }
  if (cmyk != nullptr) cmsCloseProfile(cmyk);
  cmsCloseProfile(srgb);
  return rgb;
}

std::vector<uint8_t> tiffProfile(const std::string& path) {
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  // A non-fatal check, since gtest's ASSERT macros need a function returning void; the next line
  // leaves instead.
  EXPECT_NE(tiff, nullptr) << path;
  if (tiff == nullptr) return {};
  uint32_t length = 0;
  const uint8_t* data = nullptr;
  std::vector<uint8_t> profile;
  if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &length, &data) == 1) {
    // The bytes belong to libtiff and go away with the handle, so they are copied before
    // TIFFClose.
    profile.assign(data, data + length);
  }
  TIFFClose(tiff);
  return profile;
}

}  // namespace cli_test
