// File names that are not UTF-8, as old archives hold them in another code
// page: every command reads and writes them under their own bytes, a batch
// names its outputs after them byte for byte, messages show such a byte as
// \xE9, and --json stays UTF-8.
#include <sys/stat.h>

#include <algorithm>

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace cli_test {
namespace {

using testhost::SctBuilder;

class NamesTest : public CliTest {};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool isAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
}

TEST_F(NamesTest, InfoReadsTheFileAndShowsItsName) {
  writeBytes(path("caf\xE9.sct"), SctBuilder(3, 2, 4).bytes());
  const RunResult text = runSct({"info", path("caf\xE9.sct")});
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(
      text.out.rfind(path("caf") + "\\xE9.sct: 4 x 2, 24 bits per pixel, ", 0),
      0u)
      << text.out;

  // ASCII only, so UTF-8 to any reader; the byte is the unit the kernel is
  // given for it, which Python's surrogateescape turns back into the byte.
  const RunResult json = runSct({"info", "--json", path("caf\xE9.sct")});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_TRUE(isAscii(json.out)) << json.out;
  EXPECT_TRUE(
      contains(json.out, "{\"file\":\"" + path("caf") + "\\udce9.sct\","))
      << json.out;
  EXPECT_EQ(parseJsonObject(lines(json.out).at(0))["width"], "4");

  // A file that is not there is named the same way.
  const RunResult missing =
      runSct({"info", path("absent\xFF.sct"), "--json", path("\xFF")});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "");
  EXPECT_TRUE(isAscii(missing.out)) << missing.out;
  EXPECT_TRUE(
      contains(missing.out, "{\"file\":\"" + path("absent") + "\\udcff.sct\","))
      << missing.out;
  const RunResult refused = runSct({"info", path("absent\xFF.sct")});
  EXPECT_EQ(refused.err, "sct: " + path("absent") +
                             "\\xFF.sct: cannot open: No such file or "
                             "directory\n");
}

// Each step reads the previous step's output under its name: SCT to TIFF to
// SCT to PNG in a folder whose name is not UTF-8 either.
TEST_F(NamesTest, ConvertReadsAndWritesUnderTheNamesOwnBytes) {
  const SctBuilder original(3, 2, 4);
  writeBytes(path("caf\xE9.sct"), original.bytes());
  const Image image = readSct(path("caf\xE9.sct")).image;
  ASSERT_EQ(mkdir(path("d\xE9").c_str(), 0755), 0);
  struct Step {
    std::string input;
    std::string output;
  };
  const Step steps[] = {
      {"caf\xE9.sct", "\xED\xB2\x80.tif"},  // U+DC80 in UTF-8's form
      {"\xED\xB2\x80.tif", "\xFF.sct"},
      {"\xFF.sct", "d\xE9/x\x80.png"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.output);
    const RunResult result =
        runSct({"convert", path(step.input), path(step.output)});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
  }
  expectSameImage(readTiff(path("\xED\xB2\x80.tif")).image, image);
  const SctFile written = readSct(path("\xFF.sct"));
  expectSameImage(written.image, image);
  // The tool gives the writer the output's base name as its bytes are.
  EXPECT_EQ(written.name, "\xFF.sct");
  expectSameImage(readPng(path("d\xE9/x\x80.png")).image, image);
  EXPECT_EQ(folderEntries(path("d\xE9")),
            std::vector<std::string>{"x\x80.png"});
  std::vector<std::string> expected = {"caf\xE9.sct", "\xED\xB2\x80.tif",
                                       "\xFF.sct", "d\xE9"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folderEntries(folder()), expected);
}

TEST_F(NamesTest, ABatchNamesEachOutputAfterItsInputsBytes) {
  writeBytes(path("caf\xE9.sct"), SctBuilder(3, 2, 4).bytes());
  writeBytes(path("\xED\xB2\x80.sct"), SctBuilder(3, 1, 2).bytes());
  writeBytes(path("gr\xE2\x82.sct"), SctBuilder(1, 2, 2).bytes());  // gray
  writeBytes(path("bad\xE9.sct"), SctBuilder().signature('C', 'X').bytes());
  const std::vector<std::string> inputs = {
      path("caf\xE9.sct"), path("\xED\xB2\x80.sct"), path("gr\xE2\x82.sct"),
      path("bad\xE9.sct")};
  std::vector<std::string> outputs = {"caf\xE9.ppm", "\xED\xB2\x80.ppm",
                                      "gr\xE2\x82.ppm"};
  std::sort(outputs.begin(), outputs.end());

  std::vector<std::string> beside = {"convert", "--to", "ppm", "-j", "2"};
  beside.insert(beside.end(), inputs.begin(), inputs.end());
  const RunResult besideResult = runSct(beside);
  EXPECT_EQ(besideResult.exitCode, 1) << besideResult.err;
  for (const std::string& output : outputs) {
    EXPECT_TRUE(fileExists(path(output))) << besideResult.err;
  }

  std::vector<std::string> inFolder = {"convert", "--to",      "ppm",
                                       "-v",      "--out-dir", path("out\xE9")};
  inFolder.insert(inFolder.end(), inputs.begin(), inputs.end());
  const RunResult result = runSct(inFolder);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(folderEntries(path("out\xE9")), outputs);
  // Every message names its file with the bytes that are not UTF-8 shown.
  const std::string out = path("out") + "\\xE9/";
  for (const std::string& message :
       {"sct: " + path("caf") + "\\xE9.sct -> " + out + "caf\\xE9.ppm (",
        "sct: " + out + "gr\\xE2\\x82.ppm: note: gray written as RGB\n",
        "sct: " + path("bad") +
            "\\xE9.sct: not an SCT file: no \"CT\" signature at byte 80 ("}) {
    EXPECT_TRUE(contains(result.err, message)) << message << "\n" << result.err;
  }
  EXPECT_TRUE(isAscii(result.err)) << result.err;

  // An output folder that is a file is named the same way.
  const RunResult notFolder = runSct(
      {"convert", "--to", "ppm", "--out-dir", path("caf\xE9.sct"), inputs[1]});
  EXPECT_EQ(notFolder.exitCode, 1);
  EXPECT_EQ(notFolder.err,
            "sct: " + path("caf") + "\\xE9.sct: not a directory\n");
}

}  // namespace
}  // namespace cli_test
