// `sct info`: the line and the JSON object per file, exit codes, and the
// messages for files the probe refuses or the host cannot open.
#include <sys/stat.h>
#include <unistd.h>

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace cli_test {
namespace {

using testhost::SctBuilder;

class InfoTest : public CliTest {};

struct AcceptedCase {
  const char* reason;
  SctBuilder file;
  const char* summary;  // the text line after "<path>: "
  std::map<std::string, std::string> json;
};

TEST_F(InfoTest, ReportsTheProbesRecordAsTextAndJson) {
  const AcceptedCase cases[] = {
      {"the writer's own sizes in millimetres",
       SctBuilder(3, 480, 640),
       "640 x 480, 24 bits per pixel, 4762 x 4572 pixels per inch, 921600 "
       "image bytes, 3.4 x 2.7 mm (0.13 x 0.10 in), colour",
       {{"width", "640"},
        {"height", "480"},
        {"bitsPerPixel", "24"},
        {"imageBytes", "921600"},
        {"xResolution", "4762"},
        {"yResolution", "4572"}}},
      {"gray in inches, an odd width padded to 4 bytes a line",
       SctBuilder(1, 150, 641)
           .units(1)
           .heightInUnits("0.5")
           .widthInUnits("2.0"),
       "641 x 150, 8 bits per pixel, 320 x 300 pixels per inch, 96600 image "
       "bytes, 50.9 x 12.7 mm (2.00 x 0.50 in), gray",
       {{"width", "641"},
        {"height", "150"},
        {"bitsPerPixel", "8"},
        {"imageBytes", "96600"},
        {"xResolution", "320"},
        {"yResolution", "300"}}},
      {"CMYK reports 24 bits per pixel",
       SctBuilder(4, 2, 2),
       "2 x 2, 24 bits per pixel, 14 x 19 pixels per inch, 16 image bytes, "
       "3.6 x 2.7 mm (0.14 x 0.11 in), colour",
       {{"width", "2"},
        {"height", "2"},
        {"bitsPerPixel", "24"},
        {"imageBytes", "16"},
        {"xResolution", "14"},
        {"yResolution", "19"}}},
  };
  for (const AcceptedCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    const std::string file = path("picture.sct");
    writeBytes(file, testCase.file.bytes());

    const RunResult text = runSct({"info", file});
    EXPECT_EQ(text.exitCode, 0) << text.err;
    EXPECT_EQ(text.out, file + ": " + testCase.summary + "\n");
    EXPECT_EQ(text.err, "");

    const RunResult json = runSct({"info", "--json", file});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    ASSERT_EQ(lines(json.out).size(), 1u) << json.out;
    std::map<std::string, std::string> expected = testCase.json;
    expected["file"] = file;
    expected["status"] = "1";
    expected["format"] = "250";
    EXPECT_EQ(parseJsonObject(lines(json.out)[0]), expected);
  }
}

struct RefusedCase {
  const char* reason;
  std::vector<uint8_t> bytes;  // the file's content; see `directory`
  bool directory;              // make a folder instead of a file
  bool absent;                 // make nothing at all
  const char* problem;         // the text line after "<path>: "
  const char* status;
  const char* error;
  const char* message;
  bool fifo = false;  // make a named pipe, which would block a read
};

TEST_F(InfoTest, SaysWhyAFileIsRefused) {
  const RefusedCase cases[] = {
      {"a signature other than CT", SctBuilder().signature('C', 'X').bytes(),
       false, false, "not a valid SCT header (FLT_ERR_INVALID_FORMAT, -9)",
       "-9", "FLT_ERR_INVALID_FORMAT", "not a valid SCT header"},
      {"a header cut off inside the first kilobyte",
       SctBuilder().truncateTo(500).bytes(), false, false,
       "cannot read the SCT header (file too short or unreadable) "
       "(FLT_ERR_FILE_READ, -7)",
       "-7", "FLT_ERR_FILE_READ",
       "cannot read the SCT header (file too short or unreadable)"},
      {"an empty file",
       {},
       false,
       false,
       "cannot read the SCT header (file too short or unreadable) "
       "(FLT_ERR_FILE_READ, -7)",
       "-7",
       "FLT_ERR_FILE_READ",
       "cannot read the SCT header (file too short or unreadable)"},
      {"no such file",
       {},
       false,
       true,
       "cannot open: No such file or directory",
       "-10",
       "FLT_ERR_FILE_OPEN",
       "cannot open: No such file or directory"},
      {"a directory",
       {},
       true,
       false,
       "is a directory",
       "-10",
       "FLT_ERR_FILE_OPEN",
       "is a directory"},
      {"a named pipe with no writer",
       {},
       false,
       false,
       "not a regular file",
       "-10",
       "FLT_ERR_FILE_OPEN",
       "not a regular file",
       true},
  };
  int index = 0;
  for (const RefusedCase& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    const std::string file = path("case" + std::to_string(index++) + ".sct");
    if (testCase.directory) {
      ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
    } else if (testCase.fifo) {
      ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
    } else if (!testCase.absent) {
      writeBytes(file, testCase.bytes);
    }

    const RunResult text = runSct({"info", file});
    EXPECT_EQ(text.exitCode, 1);
    // In text a refusal is a message; --json keeps one object per file.
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "sct: " + file + ": " + testCase.problem + "\n");

    const RunResult json = runSct({"info", "--json", file});
    EXPECT_EQ(json.exitCode, 1);
    ASSERT_EQ(lines(json.out).size(), 1u) << json.out;
    const std::map<std::string, std::string> expected = {
        {"file", file},
        {"status", testCase.status},
        {"error", testCase.error},
        {"message", testCase.message}};
    EXPECT_EQ(parseJsonObject(lines(json.out)[0]), expected);
  }
}

TEST_F(InfoTest, UnreadableFileIsNamed) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string file = path("locked.sct");
  writeBytes(file, SctBuilder().bytes());
  ASSERT_EQ(chmod(file.c_str(), 0), 0);
  const RunResult result = runSct({"info", file});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, "sct: " + file + ": cannot open: Permission denied\n");
}

TEST_F(InfoTest, OneLinePerFileInOrderAndAnyFailureFailsTheRun) {
  const std::string good = path("good.sct");
  const std::string bad = path("bad.sct");
  writeBytes(good, SctBuilder(1, 1, 1).bytes());
  writeBytes(bad, SctBuilder().signature('X', 'T').bytes());
  const RunResult result = runSct({"info", "--json", good, bad, good});
  EXPECT_EQ(result.exitCode, 1);
  const std::vector<std::string> output = lines(result.out);
  ASSERT_EQ(output.size(), 3u) << result.out;
  EXPECT_EQ(parseJsonObject(output[0])["status"], "1");
  EXPECT_EQ(parseJsonObject(output[1])["status"], "-9");
  EXPECT_EQ(parseJsonObject(output[2])["file"], good);

  EXPECT_EQ(runSct({"info", good, good}).exitCode, 0);
}

TEST_F(InfoTest, FileNamesAreEscapedInJson) {
  const std::string file = path("quote\"back\\slash.sct");
  writeBytes(file, SctBuilder(1, 1, 1).bytes());
  const RunResult result = runSct({"info", "--json", file});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find("quote\\\"back\\\\slash.sct"), std::string::npos)
      << result.out;
  EXPECT_EQ(parseJsonObject(lines(result.out)[0])["file"], file);
}

TEST_F(InfoTest, ModuleThatCannotBeUsedIsNamed) {
  const std::string file = path("good.sct");
  writeBytes(file, SctBuilder(1, 1, 1).bytes());

  const RunResult missing =
      runSct({"info", "--module", path("absent.so"), file});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(
      missing.err.find("cannot load the filter module " + path("absent.so")),
      std::string::npos)
      << missing.err;
  EXPECT_EQ(missing.out, "");

  // A shared library, but not a filter.
  const RunResult notFilter =
      runSct({"info", "--module", HOST_KERNEL_PATH, file});
  EXPECT_EQ(notFilter.exitCode, 1);
  EXPECT_NE(notFilter.err.find("does not export 'fltInfo'"), std::string::npos)
      << notFilter.err;

  // The module named explicitly works as the default one does.
  const RunResult explicitModule =
      runSct({"--module", FILTER_MODULE_PATH, "info", file});
  EXPECT_EQ(explicitModule.exitCode, 0) << explicitModule.err;
}

struct UsageCase {
  std::vector<std::string> arguments;
  const char* complaint;  // part of the message on stderr
};

TEST_F(InfoTest, UsageErrorsExitWithTwo) {
  const UsageCase cases[] = {
      {{}, "no COMMAND given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"info"}, "no FILE given"},
      {{"info", "--colour", "x.sct"}, "unknown option '--colour'"},
      {{"info", "--module"}, "--module needs a value"},
      {{"convert", "a.sct"}, "exactly two files"},
      {{"convert", "a.sct", "b.png", "c.png"}, "exactly two files"},
      {{"testcard", "--width", "0", "x.ppm"}, "between 1 and 1000000"},
      {{"testcard", "--height", "tall", "x.ppm"}, "whole number"},
      {{"testcard"}, "exactly one file"},
      {{"help", "nothing"}, "unknown command 'nothing'"},
      {{"--bogus"}, "unknown option '--bogus'"},
  };
  for (const UsageCase& testCase : cases) {
    std::string words;
    for (const std::string& word : testCase.arguments) words += word + " ";
    SCOPED_TRACE(words);
    const RunResult result = runSct(testCase.arguments);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_NE(result.err.find(testCase.complaint), std::string::npos)
        << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST_F(InfoTest, HelpAndVersion) {
  const RunResult overview = runSct({"--help"});
  EXPECT_EQ(overview.exitCode, 0);
  for (const char* part :
       {"info", "convert", "testcard", "Exit status", "2  usage error"}) {
    EXPECT_NE(overview.out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(runSct({"help"}).out, overview.out);

  for (const char* command : {"info", "convert", "testcard"}) {
    SCOPED_TRACE(command);
    const RunResult viaHelp = runSct({"help", command});
    const RunResult viaOption = runSct({command, "--help"});
    EXPECT_EQ(viaHelp.exitCode, 0);
    EXPECT_EQ(viaOption.exitCode, 0);
    EXPECT_EQ(viaHelp.out, viaOption.out);
    EXPECT_EQ(viaHelp.out.rfind(std::string("usage: sct ") + command, 0), 0u)
        << viaHelp.out;
  }

  const RunResult version = runSct({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, std::string("sct ") + SCT_VERSION + "\n");
}

}  // namespace
}  // namespace cli_test
