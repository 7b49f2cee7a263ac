// The colour library built without lcms2: a profile is refused up front
// with a message that says why, and everything else works as always.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/color/color_settings.h"
#include "host/color/image_transform.h"
#include "tests/color/color_test_support.h"

namespace {

TEST(IccUnavailable, AProfileIsRefusedNamingItAndTheMissingSupport) {
  EXPECT_FALSE(clr::iccAvailable());
  clr::SettingsRequest request;
  request.cmykProfilePath = "/profiles/press.icc";
  std::string error;
  EXPECT_EQ(clr::makeSettings(request, &error), nullptr);
  EXPECT_EQ(error,
            "/profiles/press.icc: cannot be used: this build of the colour "
            "library has no ICC colour management (it was built without "
            "lcms2)");
}

TEST(IccUnavailable, AnImageTransformIsRefusedSayingWhy) {
  clr::TransformRequest request;
  request.destination.name = "/profiles/press.icc";
  request.destinationLayout = clr::PixelLayout::Cmyk8;
  std::string error;
  EXPECT_EQ(clr::makeImageTransform(request, &error), nullptr);
  EXPECT_NE(error.find("built without lcms2"), std::string::npos) << error;
}

}  // namespace
