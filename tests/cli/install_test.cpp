// `cmake --install` of this build tree into a scratch prefix gives a
// working sct there that finds the installed module by itself.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "cli_support.h"

namespace cli_test {
namespace {

class InstallTest : public CliTest {
 protected:
  static void installInto(const std::string& prefix) {
    const RunResult install =
        runProgram(CMAKE_COMMAND_PATH, {"--install", SCT_BUILD_TREE, "--config",
                                        SCT_BUILD_CONFIG, "--prefix", prefix});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  }
};

TEST_F(InstallTest, AnInstalledSctFindsItsModuleWithoutOptions) {
  const std::string prefix = path("prefix");
  ASSERT_NO_FATAL_FAILURE(installInto(prefix));
  for (const char* installed :
       {"bin/sct", "lib/sctfilter.so", "lib/sctformats.so",
        "lib/libsctcommon.so", "lib/libhostkernel.so", "lib/libhostcolor.so"}) {
    EXPECT_TRUE(fileExists(prefix + "/" + installed)) << installed;
  }

  const std::string sct = prefix + "/bin/sct";
  const std::string card = path("card.sct");
  const RunResult drawn = runProgram(sct, {"testcard", card});
  ASSERT_EQ(drawn.exitCode, 0) << drawn.err;
  const RunResult info = runProgram(sct, {"info", card});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(info.out.rfind(card + ": 640 x 480, 24 bits per pixel", 0), 0u)
      << info.out;
  const RunResult converted = runProgram(sct, {"convert", "--to", "tif", card});
  EXPECT_EQ(converted.exitCode, 0) << converted.err;

  // The installed files name their neighbours, not this build tree.
  if (access("/usr/bin/readelf", X_OK) == 0) {
    const RunResult runPath = runProgram("/usr/bin/readelf", {"-d", sct});
    EXPECT_NE(runPath.out.find("[$ORIGIN/../lib]"), std::string::npos)
        << runPath.out;
    EXPECT_EQ(runPath.out.find(SCT_BUILD_TREE), std::string::npos)
        << runPath.out;
  }
}

// PNG, TIFF and JPEG come from a library the tool loads on first use: SCT
// and Netpbm work without it, and the others fail with a message that
// names the file and what is missing.
TEST_F(InstallTest, WithoutTheFormatLibraryOnlyItsFormatsFail) {
  const std::string prefix = path("prefix");
  ASSERT_NO_FATAL_FAILURE(installInto(prefix));
  ASSERT_TRUE(std::filesystem::remove(prefix + "/lib/sctformats.so"));

  const std::string sct = prefix + "/bin/sct";
  const std::string card = path("card.sct");
  ASSERT_EQ(runProgram(sct, {"testcard", card}).exitCode, 0);
  EXPECT_EQ(runProgram(sct, {"info", card}).exitCode, 0);
  const RunResult netpbm = runProgram(sct, {"convert", card, path("card.ppm")});
  EXPECT_EQ(netpbm.exitCode, 0) << netpbm.err;
  const RunResult back =
      runProgram(sct, {"convert", path("card.ppm"), path("back.sct")});
  EXPECT_EQ(back.exitCode, 0) << back.err;
  for (const char* name : {"card.png", "card.tif", "card.jpg"}) {
    SCOPED_TRACE(name);
    const RunResult packed = runProgram(sct, {"convert", card, path(name)});
    EXPECT_EQ(packed.exitCode, 1);
    EXPECT_NE(packed.err.find(path(name) +
                              ": the PNG, TIFF and JPEG support is missing"),
              std::string::npos)
        << packed.err;
    EXPECT_FALSE(fileExists(path(name)));
  }
}

}  // namespace
}  // namespace cli_test
