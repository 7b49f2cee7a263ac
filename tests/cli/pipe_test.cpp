// Standard input and output as files ("-"), and inputs read by what they
// hold rather than by what their names say.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace cli_test {
namespace {

using testhost::SctBuilder;

class PipeTest : public CliTest {};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<uint8_t> bytesOf(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The formats the tool writes, each from an SCT file it can hold.
struct WrittenFormat {
  const char* format;
  uint8_t separations;    // of the SCT source
  const char* reference;  // the Netpbm extension that shows the pixels
};

constexpr WrittenFormat kWrittenFormats[] = {
    {"sct", 3, "ppm"}, {"ct", 1, "pgm"},  {"tif", 3, "ppm"},  {"tif", 1, "pgm"},
    {"png", 3, "ppm"}, {"png", 1, "pgm"}, {"ppm", 3, "ppm"},  {"pgm", 1, "pgm"},
    {"pnm", 1, "pgm"}, {"jpg", 3, "ppm"}, {"jpeg", 1, "pgm"},
};

TEST_F(PipeTest, EveryFormatGoesOutThroughStandardOutputAndBackIn) {
  for (const WrittenFormat& written : kWrittenFormats) {
    const std::string format = written.format;
    SCOPED_TRACE(format + " from " + std::to_string(written.separations) +
                 " separations");
    writeBytes(path("in.sct"), SctBuilder(written.separations, 5, 7).bytes());
    const std::string named = path("named." + format);
    ASSERT_EQ(runSct({"convert", path("in.sct"), named}).exitCode, 0);
    const std::string reference =
        path(std::string("reference.") + written.reference);
    ASSERT_EQ(runSct({"convert", named, reference}).exitCode, 0);

    // FORMAT:- and --format FORMAT - write what a named output holds.
    const RunResult piped = runSct({"convert", path("in.sct"), format + ":-"});
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    const RunResult formatted =
        runSct({"convert", "--format", format, path("in.sct"), "-"});
    ASSERT_EQ(formatted.exitCode, 0) << formatted.err;
    // An SCT writer records the name it wrote under, which is not OUT's.
    const size_t nameBytes = format == "sct" || format == "ct" ? 80 : 0;
    const std::vector<uint8_t> expected = readBytes(named);
    for (const std::string& out : {piped.out, formatted.out}) {
      ASSERT_EQ(out.size(), expected.size());
      EXPECT_TRUE(std::equal(
          expected.begin() + nameBytes, expected.end(),
          out.begin() + static_cast<long>(nameBytes),
          [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
          << "standard output holds what a named file does";
    }

    // Back in through standard input, found by its content.
    writeBytes(path("piped.bin"), bytesOf(piped.out));
    const std::string back = path(std::string("back.") + written.reference);
    const RunResult read =
        runSctWithInput({"convert", "-", back}, path("piped.bin"));
    ASSERT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.err, "");
    EXPECT_EQ(read.out, "");
    expectSameImage(readNetpbm(back), readNetpbm(reference));
  }
}

TEST_F(PipeTest, RealPipesCarryEveryByteBothWays) {
  // At whole resolutions (300 x 200 ppi), which the SCT file in the middle
  // of the chain holds as they are.
  writeBytes(path("in.sct"), SctBuilder(3, 40, 33)
                                 .units(1)
                                 .widthInUnits("0.11")
                                 .heightInUnits("0.2")
                                 .bytes());
  ASSERT_EQ(runSct({"convert", path("in.sct"), path("direct.png")}).exitCode,
            0);
  // A pipe cannot seek: SCT and TIFF are read from a copy, and written to a
  // file that is copied out; neither is left in the temporary folder.
  ASSERT_EQ(mkdir(path("tmp").c_str(), 0700), 0);
  const std::string sct = "TMPDIR='" + path("tmp") + "' '" SCT_EXECUTABLE "'";
  const RunResult chain = runProgram(
      "/bin/sh",
      {"-c", "cat '" + path("in.sct") + "' | " + sct + " convert - tif:- | " +
                 sct + " convert - sct:- | " + sct +
                 " convert - png:- | cat > '" + path("piped.png") + "'"});
  ASSERT_EQ(chain.exitCode, 0) << chain.err;
  EXPECT_EQ(chain.err, "");
  EXPECT_TRUE(readBytes(path("piped.png")) == readBytes(path("direct.png")));
  EXPECT_EQ(folderEntries(path("tmp")), std::vector<std::string>{});

  // Independent checkers, where they are installed, agree on what came
  // through: pngcheck on the PNG, tiffinfo on a TIFF, ImageMagick on a JPEG.
  const RunResult tiff = runSct({"convert", path("in.sct"), "tiff:-"});
  writeBytes(path("piped.tif"), bytesOf(tiff.out));
  const RunResult jpeg = runSct({"convert", path("in.sct"), "jpg:-"});
  writeBytes(path("piped.jpg"), bytesOf(jpeg.out));
  const std::pair<std::string, std::vector<std::string>> checks[] = {
      {"/usr/bin/pngcheck", {path("piped.png")}},
      {"/usr/bin/tiffinfo", {path("piped.tif")}},
      {"/usr/bin/identify", {path("piped.jpg")}}};
  for (const auto& [checker, arguments] : checks) {
    if (access(checker.c_str(), X_OK) != 0) continue;
    const RunResult checked = runProgram(checker, arguments);
    EXPECT_EQ(checked.exitCode, 0)
        << checker << ": " << checked.out << checked.err;
    EXPECT_TRUE(contains(checked.out, "33")) << "the width: " << checked.out;
  }
}

TEST_F(PipeTest, FailuresNameTheStreams) {
  writeBytes(path("junk"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'g'});
  const RunResult junk =
      runSctWithInput({"convert", "-", path("out.png")}, path("junk"));
  EXPECT_EQ(junk.exitCode, 1);
  EXPECT_EQ(junk.err,
            "sct: standard input: not a picture sct reads: no PNG, TIFF, JPEG "
            "or Netpbm signature, and the filter module does not take it as "
            "SCT\n");
  EXPECT_FALSE(fileExists(path("out.png")));

  const RunResult empty =
      runSctWithInput({"convert", "-", "png:-"}, "/dev/null");
  EXPECT_EQ(empty.exitCode, 1);
  EXPECT_TRUE(contains(empty.err, "sct: standard input: ")) << empty.err;
  EXPECT_EQ(empty.out, "") << "nothing reaches standard output on failure";

  // A PGM holds no colour: the writer's refusal names standard output.
  writeBytes(path("in.sct"), SctBuilder(3, 2, 2).bytes());
  const RunResult colour = runSct({"convert", path("in.sct"), "pgm:-"});
  EXPECT_EQ(colour.exitCode, 1);
  EXPECT_EQ(colour.err.rfind("sct: standard output: PGM holds gray images", 0),
            0u)
      << colour.err;
  EXPECT_EQ(colour.out, "");
}

// `sct info -` probes standard input; the text names the stream, JSON keeps
// the argument as given, and a second "-" is a usage error.
TEST_F(PipeTest, InfoReadsStandardInput) {
  writeBytes(path("in.sct"), SctBuilder(1, 3, 5).bytes());
  const RunResult named = runSct({"info", path("in.sct")});
  ASSERT_EQ(named.exitCode, 0) << named.err;
  const RunResult text = runSctWithInput({"info", "-"}, path("in.sct"));
  EXPECT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out, "standard input" +
                          named.out.substr(path("in.sct").size()));

  const RunResult json =
      runSctWithInput({"info", "--json", "-"}, path("in.sct"));
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out.rfind("{\"file\":\"-\",\"status\":1,", 0), 0u)
      << json.out;

  writeBytes(path("junk"), {'n', 'o', 'p', 'e'});
  const RunResult junk = runSctWithInput({"info", "-"}, path("junk"));
  EXPECT_EQ(junk.exitCode, 1);
  EXPECT_EQ(junk.out, "");
  EXPECT_TRUE(contains(junk.err, "sct: standard input: ")) << junk.err;

  const RunResult twice = runSctWithInput({"info", "-", "-"}, path("in.sct"));
  EXPECT_EQ(twice.exitCode, 2);
}

// A terminal holds no picture: standard input there is refused rather than
// waited on. An end of file waits on the terminal, so that a tool that read
// it would fail otherwise instead of hanging.
TEST_F(PipeTest, StandardInputOnATerminalIsRefused) {
  const int controller = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(controller, 0) << strerror(errno);
  ASSERT_EQ(grantpt(controller), 0);
  ASSERT_EQ(unlockpt(controller), 0);
  const std::string terminal = ptsname(controller);
  const int held = open(terminal.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0) << strerror(errno);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"convert", "-", path("out.png")},
        std::vector<std::string>{"info", "-"}}) {
    SCOPED_TRACE(arguments[0]);
    ASSERT_EQ(write(controller, "\x04", 1), 1);
    const RunResult result = runSctWithInput(arguments, terminal);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "sct: standard input: is a terminal; pipe a picture in or name "
              "a file\n");
  }
  close(held);
  close(controller);
  EXPECT_FALSE(fileExists(path("out.png")));
}

// A picture of every readable kind under a name that says something else,
// or nothing.
TEST_F(PipeTest, InputsAreReadByTheirContent) {
  writeBytes(path("source.sct"), SctBuilder(3, 4, 6).bytes());
  ASSERT_EQ(
      runSct({"convert", path("source.sct"), path("reference.ppm")}).exitCode,
      0);
  const Image reference = readNetpbm(path("reference.ppm"));
  const std::pair<const char*, const char*> kinds[] = {
      {"sct", "SCT"}, {"tif", "TIFF"}, {"png", "PNG"}, {"ppm", "Netpbm"}};
  for (const auto& [extension, name] : kinds) {
    SCOPED_TRACE(extension);
    const std::string made = path(std::string("made.") + extension);
    ASSERT_EQ(runSct({"convert", path("source.sct"), made}).exitCode, 0);
    const std::vector<uint8_t> bytes = readBytes(made);
    // A .sct name is no reason to take another format's file as SCT.
    std::vector<std::string> wrongNames = {
        std::string(extension) == "png" ? "wrong.tif" : "wrong.png"};
    if (std::string(extension) != "sct") wrongNames.push_back("wrong.sct");
    const std::string unnamed = path("unnamed.dat");
    writeBytes(unnamed, bytes);

    for (const std::string& wrongName : wrongNames) {
      const std::string wrong = path(wrongName);
      writeBytes(wrong, bytes);
      const RunResult mislabelled =
          runSct({"convert", wrong, path("out.ppm")});
      ASSERT_EQ(mislabelled.exitCode, 0) << mislabelled.err;
      const std::string said = wrong.substr(wrong.rfind('.'));
      EXPECT_EQ(mislabelled.err, "sct: " + wrong + ": note: the content is " +
                                     name + ", not what the extension " +
                                     said + " says; read as " + name + "\n");
      expectSameImage(readNetpbm(path("out.ppm")), reference);
    }

    const RunResult plain = runSct({"convert", unnamed, path("out.ppm")});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.err, "") << "an unknown extension says nothing";
    expectSameImage(readNetpbm(path("out.ppm")), reference);
  }
}

// The signatures of TIFF in both byte orders, classic and BigTIFF, are
// known without a name; so is PAM's, which is then refused as what it is.
TEST_F(PipeTest, EverySignatureIsKnownWithoutAName) {
  const Image image = makeImage(3, 2, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                          12, 13, 14, 15, 16, 17, 18});
  const std::pair<const char*, std::vector<uint8_t>> tiffs[] = {
      {"wl", {'I', 'I', 42, 0}},
      {"wb", {'M', 'M', 0, 42}},
      {"w8l", {'I', 'I', 43, 0}},
      {"w8b", {'M', 'M', 0, 43}},
  };
  for (const auto& [mode, signature] : tiffs) {
    SCOPED_TRACE(mode);
    TiffLayout layout = tiffLayoutOf(image, 2);  // RGB
    layout.openMode = mode;
    writeTiff(path("in.dat"), layout);
    const std::vector<uint8_t> bytes = readBytes(path("in.dat"));
    ASSERT_TRUE(std::equal(signature.begin(), signature.end(), bytes.begin()));
    const RunResult result = runSct({"convert", path("in.dat"), path("out.ppm")});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expectSameImage(readNetpbm(path("out.ppm")), image);
  }

  writeBytes(path("in.dat"), bytesOf("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL "
                                     "255\nTUPLTYPE RGB\nENDHDR\n\1\2\3"));
  const RunResult pam = runSct({"convert", path("in.dat"), path("out.ppm")});
  EXPECT_EQ(pam.exitCode, 1);
  EXPECT_EQ(pam.err, "sct: " + path("in.dat") +
                         ": PAM files are not supported (only PPM and PGM)\n");

  // Only whole signatures count: a file that stops inside one, or goes on
  // differently, is no picture; a Netpbm magic may be followed by a
  // comment, and plain PBM is known and refused as what it is.
  const std::string none =
      ": not a picture sct reads: no PNG, TIFF, JPEG or Netpbm signature, and "
      "the filter module does not take it as SCT\n";
  const std::pair<std::string, std::string> others[] = {
      {std::string("II*", 3), none},
      {std::string("\xFF\xD8\x00\x00", 4), none},
      {"P1\n1 1\n1\n", ": PBM bitmaps are not supported (only PPM and PGM)\n"},
      {std::string("P5#made by hand\n1 1 255\n\x07"), ""},
  };
  for (const auto& [content, said] : others) {
    SCOPED_TRACE(content.substr(0, 2));
    writeBytes(path("in.dat"), bytesOf(content));
    const RunResult result =
        runSct({"convert", path("in.dat"), path("out.pgm")});
    EXPECT_EQ(result.exitCode, said.empty() ? 0 : 1);
    EXPECT_EQ(result.err, said.empty() ? "" : "sct: " + path("in.dat") + said);
  }
  EXPECT_EQ(readNetpbm(path("out.pgm")).samples, std::vector<uint8_t>{7});

  // A dot in a folder's name is no extension.
  ASSERT_EQ(mkdir(path("folder.png").c_str(), 0755), 0);
  const RunResult folder =
      runSct({"convert", path("in.dat"), path("folder.png/out")});
  EXPECT_EQ(folder.exitCode, 2);
  EXPECT_TRUE(contains(folder.err, "unknown output format (no extension)"))
      << folder.err;
}

TEST_F(PipeTest, TheExtensionBreaksATieAndSctHasTwoNames) {
  // The header's name field is free text and may begin like a PPM; the
  // probe accepts the file, so its .sct name wins.
  const SctBuilder file = SctBuilder(3, 2, 3).name("P6 scan of a page");
  writeBytes(path("page.SCT"), file.bytes());
  const RunResult sct = runSct({"convert", path("page.SCT"), path("page.ct")});
  ASSERT_EQ(sct.exitCode, 0) << sct.err;
  EXPECT_EQ(sct.err, "");
  const RunResult ct = runSct({"convert", path("page.ct"), path("page.ppm")});
  ASSERT_EQ(ct.exitCode, 0) << ct.err;
  EXPECT_EQ(runSct({"info", path("page.ct")}).exitCode, 0);
  // Without the name it is what its first bytes say, and not a good one.
  writeBytes(path("page.dat"), file.bytes());
  const RunResult unnamed =
      runSct({"convert", path("page.dat"), path("other.ppm")});
  EXPECT_EQ(unnamed.exitCode, 1);
  EXPECT_TRUE(contains(unnamed.err, "Netpbm")) << unnamed.err;
}

TEST_F(PipeTest, ADirectoryIsNamedAsOne) {
  ASSERT_EQ(mkdir(path("folder.png").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
  for (const std::string& input : {path("folder.png"), path("folder")}) {
    const RunResult result = runSct({"convert", input, path("out.tif")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "sct: " + input + ": is a directory\n");
  }
}

TEST_F(PipeTest, HelpSaysOnlyWhatHolds) {
  const RunResult convert = runSct({"help", "convert"});
  EXPECT_TRUE(contains(convert.out, "zip")) << "an accepted name is listed";
  EXPECT_TRUE(contains(convert.out, "png:-"));
  EXPECT_FALSE(contains(convert.out,
                        "-v, --verbose        also a line per "
                        "file and the summary"))
      << "the summary of a batch is printed anyway";
  // The colour card cannot be gray: .pgm is offered for the gray one only.
  EXPECT_TRUE(
      contains(runSct({"help", "testcard"}).out, ".pgm for the gray card"));
  EXPECT_EQ(runSct({"testcard", "--width", "4", "--height", "2", "png:-"})
                .out.substr(1, 3),
            "PNG");
}

}  // namespace
}  // namespace cli_test
