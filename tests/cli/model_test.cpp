// `sct convert` from SCT: a data area that ends early is refused unless the
// user allows it, bytes after it are a note, and options that cannot apply
// are usage errors.

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace cli_test {
namespace {

using testhost::SctBuilder;

class ModelTest : public CliTest {};

TEST_F(ModelTest, ATruncatedSctIsRefusedUnlessAllowed) {
  // RGB, 4 lines of 2 pixels, padded plane lines of 3 bytes (the loader's
  // reading of anything but the exact unpadded size): the file keeps 9 of
  // the 36 bytes, the first row.
  const SctBuilder full(3, 4, 2);
  writeBytes(path("cut.sct"), SctBuilder(3, 4, 2).truncateTo(2048 + 9).bytes());
  const RunResult refused =
      runSct({"convert", path("cut.sct"), path("out.ppm")});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "sct: " + path("cut.sct") +
                             ": truncated: the data area is 27 bytes short, 3 "
                             "of 4 rows are missing; --allow-truncated "
                             "converts it with them black\n");
  EXPECT_FALSE(fileExists(path("out.ppm")));

  // A batch goes on with the others.
  writeBytes(path("whole.sct"), full.bytes());
  const RunResult batch =
      runSct({"convert", "--to", "ppm", path("cut.sct"), path("whole.sct")});
  EXPECT_EQ(batch.exitCode, 1);
  EXPECT_TRUE(fileExists(path("whole.ppm")));
  EXPECT_FALSE(fileExists(path("cut.ppm")));

  const RunResult allowed = runSct(
      {"convert", "--allow-truncated", path("cut.sct"), path("out.ppm")});
  ASSERT_EQ(allowed.exitCode, 0) << allowed.err;
  EXPECT_EQ(allowed.err, "sct: " + path("cut.sct") +
                             ": note: the data area is 27 bytes short: rows "
                             "from 1 are black (--allow-truncated)\n");
  const Image image = readNetpbm(path("out.ppm"));
  ASSERT_EQ(image.height, 4);
  for (int32_t column = 0; column < 2; ++column) {
    // The file's unpadded lines are read as padded ones: only the red
    // samples of the first row sit where the loader looks for them.
    EXPECT_EQ(image.at(0, column, 0), full.sample(0, 0, column));
    for (int channel = 0; channel < 3; ++channel) {
      for (int32_t row = 1; row < 4; ++row) {
        EXPECT_EQ(image.at(row, column, channel), 0);
      }
    }
  }

  // Allowed, a claim no memory can hold still meets the memory check.
  writeBytes(path("huge.sct"),
             SctBuilder(3, 2000000000, 100000).dataLines(0).bytes());
  const RunResult huge = runSct(
      {"convert", "--allow-truncated", path("huge.sct"), path("huge.ppm")});
  EXPECT_EQ(huge.exitCode, 1);
  EXPECT_EQ(huge.err, "sct: " + path("huge.sct") +
                          ": image too large for memory (100000 x "
                          "2000000000)\n");
  EXPECT_FALSE(fileExists(path("huge.ppm")));
}

TEST_F(ModelTest, TrailingBytesAreANote) {
  writeBytes(path("in.sct"),
             SctBuilder(1, 2, 3).padded().trailing({1, 2, 3, 4, 5}).bytes());
  const RunResult result = runSct({"convert", path("in.sct"), path("out.pgm")});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "sct: " + path("in.sct") +
                            ": note: 5 bytes after the last row are ignored\n");
  EXPECT_TRUE(fileExists(path("out.pgm")));
}

struct UsageCase {
  std::vector<std::string> arguments;
  const char* complaint;
};

TEST_F(ModelTest, OptionsThatCannotApplyAreUsageErrors) {
  writeBytes(path("in.sct"), SctBuilder(4, 2, 2).bytes());
  const std::string in = path("in.sct");
  const UsageCase cases[] = {
      {{"convert", "--rgb", in, path("out.png")},
       "--rgb applies to SCT output"},
      {{"convert", "--rgb", "--keep-cmyk", in, path("out.sct")},
       "--rgb and --keep-cmyk exclude each other"},
      {{"convert", "--resolution", "0", in, path("out.sct")},
       "--resolution needs pixels per inch from 1 to 100000"},
      {{"convert", "--resolution", "100001", in, path("out.sct")},
       "from 1 to 100000"},
      {{"convert", "--resolution", "300x", in, path("out.sct")},
       "as PPI or XxY, not '300x'"},
      {{"convert", "--resolution", "-5", in, path("out.sct")}, "not '-5'"},
      {{"testcard", "--model", "lab", path("card.sct")},
       "--model must be gray, rgb or cmyk"},
  };
  for (const UsageCase& testCase : cases) {
    std::string words;
    for (const std::string& word : testCase.arguments) words += word + " ";
    SCOPED_TRACE(words);
    const RunResult result = runSct(testCase.arguments);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(testCase.complaint), std::string::npos)
        << result.err;
  }
  EXPECT_EQ(folderEntries(folder()), std::vector<std::string>{"in.sct"});
}

}  // namespace
}  // namespace cli_test
