// `sct convert --to FORMAT FILE...`: output names, one bad file failing
// alone, parallel runs giving the bytes of serial ones, --no-clobber, inputs
// that are never overwritten, the summary, --quiet and --verbose, and the
// progress line on a terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace cli_test {
namespace {

using testhost::SctBuilder;

// Runs the sct program on files written below folder() and judges each run by its exit code, its
// error text and what the folder holds afterwards. Inputs come from SctBuilder, whose numbers are
// separations, rows and columns, or from writePpm, and the tests then hand their paths to runSct.
// Exit code 0 means that nothing failed, 1 that at least one file did, and 2 that the command line
// or environment was refused before any work. Several tests compare whole folder listings, so an
// additional file left behind by a run, or by a new line in a test, makes them fail.
class BatchTest : public CliTest {
 protected:
  // A small RGB PPM whose pixels depend on `seed`.
  void writePpm(const std::string& name, uint8_t seed) {
    // 4 columns by 3 rows by 3 channels make 36 samples. Steps of 7 give neighbouring samples
    // different values, and the small seeds used here stay below the wrap at 256: seed 5 ends at 5
    // + 35 * 7 = 250.
    std::vector<uint8_t> body;
    for (int i = 0; i < 4 * 3 * 3; ++i) {
      body.push_back(static_cast<uint8_t>(seed + i * 7));
    }
    writeBytes(path(name), netpbmBytes("P6", 4, 3, 255, body));
  }

  void makeFolder(const std::string& name) {
    // mkdir makes one level only, so the parent has to exist already. A failing ASSERT here leaves
    // just this helper: the calling test is marked failed but runs on.
    ASSERT_EQ(mkdir(path(name).c_str(), 0755), 0) << name;
  }
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The start of the summary line, up to the comma behind the skipped count; what follows it is left
// out of the comparison. summary(2, 3, 0) gives "sct: 2 converted, 3 failed, 0 skipped, ", which
// callers look for at the start of a line or anywhere in the text.
std::string summary(int converted, int failed, int skipped) {
  return "sct: " + std::to_string(converted) + " converted, " +
         std::to_string(failed) + " failed, " + std::to_string(skipped) +
         " skipped, ";
}

// Output names come from the input's path with its last extension replaced. Without --out-dir each
// output stays in its input's folder; with it, only the file name is kept, so sub/b.ppm becomes
// b.tif directly in the chosen folder.
TEST_F(BatchTest, OutputsGoBesideTheInputsOrIntoTheOutDirectory) {
  makeFolder("sub");
  writeBytes(path("a.sct"), SctBuilder(3, 2, 3).bytes());
  writePpm("sub/b.ppm", 1);
  writePpm("c.d.ppm", 2);  // only the last extension is replaced

  const RunResult beside = runSct({"convert", "--to", "png", path("a.sct"),
                                   path("sub/b.ppm"), path("c.d.ppm")});
  EXPECT_EQ(beside.exitCode, 0) << beside.err;
  for (const char* made : {"a.png", "sub/b.png", "c.d.png"}) {
    EXPECT_TRUE(fileExists(path(made))) << made;
  }
  ASSERT_EQ(lines(beside.err).size(), 1u) << beside.err;
  // rfind with position 0 can match at the very start only, so a result of 0 means "begins with".
  // The other prefix checks below work the same way.
  EXPECT_EQ(beside.err.rfind(summary(3, 0, 0), 0), 0u) << beside.err;
  EXPECT_EQ(beside.out, "");

  // The folder is made when missing; ".TIF" names the format in any case.
  const RunResult inFolder =
      runSct({"convert", "--to", ".TIF", "--out-dir", path("out/deeper"),
              path("a.sct"), path("sub/b.ppm")});
  EXPECT_EQ(inFolder.exitCode, 0) << inFolder.err;
  // Neither out nor out/deeper existed, so both levels had to be made. The exact listing also
  // shows that ".TIF" ends up as the lower-case extension and that nothing else stays in the
  // folder.
  EXPECT_EQ(folderEntries(path("out/deeper")),
            std::vector<std::string>({"a.tif", "b.tif"}));
}

// Mixes three ways to fail with two good files, placed first and last, so that a batch stopping at
// a failure would miss last.sct. With two workers the messages are looked up by content; the
// summary alone has a fixed place, at the end.
TEST_F(BatchTest, OneBadFileFailsAloneAndTheOthersGoOn) {
  writeBytes(path("first.sct"), SctBuilder(3, 2, 3).bytes());
  writeBytes(path("corrupt.sct"), SctBuilder().signature('C', 'X').bytes());
  // 700 bytes end well inside the 2048-byte header, so this file fails for its length, although
  // the signature at byte 80 is there.
  writeBytes(path("cut.sct"), SctBuilder().truncateTo(700).bytes());
  writeBytes(path("last.sct"), SctBuilder(1, 3, 2).bytes());
  const RunResult result =
      runSct({"convert", "--to", "ppm", "-j", "2", path("first.sct"),
              path("corrupt.sct"), path("absent.sct"), path("cut.sct"),
              path("last.sct")});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(contains(result.err, "sct: " + path("corrupt.sct") +
                                       ": not an SCT file: no \"CT\" "
                                       "signature at byte 80 (found 'C' "
                                       "(0x43) 'X' (0x58))\n"))
      << result.err;
  EXPECT_TRUE(contains(result.err, "sct: " + path("absent.sct") +
                                       ": cannot open: No such file or "
                                       "directory\n"))
      << result.err;
  EXPECT_TRUE(contains(result.err, "sct: " + path("cut.sct") + ": "))
      << result.err;
  const std::vector<std::string> messages = lines(result.err);
  // Three failures, the gray file's note and the summary.
  ASSERT_EQ(messages.size(), 5u) << result.err;
  EXPECT_TRUE(contains(result.err, "sct: " + path("last.ppm") +
                                       ": note: gray written as RGB\n"));
  EXPECT_EQ(messages.back().rfind(summary(2, 3, 0), 0), 0u) << result.err;
  // The failed inputs have no .ppm beside them: a job that fails leaves no partial output.
  // absent.sct was never written and must not appear either.
  EXPECT_EQ(folderEntries(folder()),
            std::vector<std::string>({"corrupt.sct", "cut.sct", "first.ppm",
                                      "first.sct", "last.ppm", "last.sct"}));
}

// The filter module is needed for SCT files only. PPM to PNG gets by without it, so a module path
// that leads nowhere costs the batch a.sct and nothing more.
TEST_F(BatchTest, AModuleThatCannotLoadFailsOnlyTheSctFiles) {
  writeBytes(path("a.sct"), SctBuilder(3, 2, 3).bytes());
  writePpm("b.ppm", 3);
  const RunResult result =
      runSct({"convert", "--module", path("absent.so"), "--to", "png",
              path("a.sct"), path("b.ppm")});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(contains(result.err, "sct: " + path("a.sct") +
                                       ": cannot load the filter module " +
                                       path("absent.so")))
      << result.err;
  EXPECT_TRUE(fileExists(path("b.png")));
  EXPECT_FALSE(fileExists(path("a.png")));
}

// Files of every kind the batch meets, large enough that the workers
// overlap.
void writeMixedInputs(
    BatchTest* test,
    const std::function<std::string(const std::string&)>& path) {
  // The sizes are 301 x 150, 341 x 167 and 381 x 184. The widths are all odd, which is where
  // padding changes a file: a padded line of 341 samples takes 342 places. Only rgb1 is written
  // padded.
  for (int index = 0; index < 3; ++index) {
    const int32_t width = 301 + index * 40;
    const int32_t height = 150 + index * 17;
    writeBytes(path("gray" + std::to_string(index) + ".sct"),
               SctBuilder(1, height, width).bytes());
    writeBytes(path("rgb" + std::to_string(index) + ".sct"),
               SctBuilder(3, height, width).padded(index % 2 == 1).bytes());
    writeBytes(path("cmyk" + std::to_string(index) + ".sct"),
               SctBuilder(4, height, width).bytes());
  }
  (void)test;
}

// Converts the same ten inputs with one worker and then with four, and compares the results file
// by file. It covers several output formats, because each writer has to give the same bytes
// whatever else runs beside it.
TEST_F(BatchTest, ParallelOutputIsSerialOutputByteForByte) {
  writeMixedInputs(this,
                   [this](const std::string& name) { return path(name); });
  // CMYK TIFF input, converted by the colour library outside any load.
  ASSERT_EQ(
      runSct({"convert", "--keep-cmyk", path("cmyk0.sct"), path("inks.tif")})
          .exitCode,
      0);
  // Taken from the folder after inks.tif is written, so that the TIFF is among the inputs, and
  // before the first run makes "out", which would otherwise be listed too.
  std::vector<std::string> inputs;
  for (const std::string& name : folderEntries(folder())) {
    inputs.push_back(path(name));
  }
  // Three sizes in three colour models, and inks.tif. Their base names all differ, so no two jobs
  // want the same output.
  ASSERT_EQ(inputs.size(), 10u);

  struct Run {
    const char* format;
    std::vector<std::string> options;
  };
  const Run runs[] = {
      {"tif", {}},
      {"sct", {}},  // through the module's writer
      {"png", {}},
      {"tif", {"--keep-cmyk", "--compression", "lzw"}},
  };
  for (const Run& run : runs) {
    // The " +" tells the two TIFF runs apart in a failure message.
    SCOPED_TRACE(std::string(run.format) + (run.options.empty() ? "" : " +"));
    // The same folder name for both runs: the SCT writer records it.
    std::vector<std::vector<uint8_t>> serial;
    // "1" has to come first: its outputs fill `serial`, which the run with "4" is compared
    // against.
    for (const char* jobs : {"1", "4"}) {
      // Starting without the folder makes the count below speak for this run alone; files left
      // from the serial run could otherwise stand in for outputs that the parallel run failed to
      // make.
      std::filesystem::remove_all(path("out"));
      std::vector<std::string> arguments = {
          "convert", "--to", run.format, "--out-dir", path("out"), "-j", jobs};
      arguments.insert(arguments.end(), run.options.begin(), run.options.end());
      arguments.insert(arguments.end(), inputs.begin(), inputs.end());
      const RunResult result = runSct(arguments);
      ASSERT_EQ(result.exitCode, 0) << result.err;
      // The summary, after the notes of the changes that lose something.
      const std::vector<std::string> said = lines(result.err);
      ASSERT_FALSE(said.empty());
      // `line + 1 < said.size()` stops before the last line, the summary. Everything ahead of it
      // has to be a note, whichever worker wrote it.
      for (size_t line = 0; line + 1 < said.size(); ++line) {
        EXPECT_TRUE(contains(said[line], ": note: ")) << said[line];
      }
      const std::vector<std::string> outputs = folderEntries(path("out"));
      // Fatal on purpose: `serial[index]` below is in range only if both runs made one output for
      // each input. The comparison also needs the listing to come in the same order both times.
      ASSERT_EQ(outputs.size(), inputs.size());
      for (size_t index = 0; index < outputs.size(); ++index) {
        const std::vector<uint8_t> bytes =
            readBytes(path("out/" + outputs[index]));
        if (std::string(jobs) == "1") {
          serial.push_back(bytes);
        } else {
          EXPECT_TRUE(bytes == serial[index]) << outputs[index];
        }
      }
    }
  }
}

// A skipped file is not a failure: the run exits with 0 and counts it in the third number of the
// summary, while the other input is converted as usual.
TEST_F(BatchTest, NoClobberKeepsWhatExists) {
  writeBytes(path("a.sct"), SctBuilder(3, 2, 3).bytes());
  writeBytes(path("b.sct"), SctBuilder(3, 2, 3).bytes());
  // Four bytes that are no picture in any of these formats, so whatever a converter wrote in their
  // place would show in the comparison.
  const std::vector<uint8_t> kept = {'k', 'e', 'e', 'p'};
  for (const char* existing : {"b.ppm", "b.tif", "b.sct.sct"}) {
    writeBytes(path(existing), kept);
  }
  for (const char* format : {"ppm", "tif"}) {
    SCOPED_TRACE(format);
    const std::string keptOutput = path(std::string("b.") + format);
    const RunResult result = runSct({"convert", "--no-clobber", "--to", format,
                                     path("a.sct"), path("b.sct")});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(
        result.err.rfind("sct: " + keptOutput +
                             ": exists; not overwritten (--no-clobber)\n" +
                             summary(1, 0, 1),
                         0),
        0u)
        << result.err;
    EXPECT_EQ(readBytes(keptOutput), kept);
    EXPECT_TRUE(fileExists(path(std::string("a.") + format)));
  }
  // The filter's own writer, and a single conversion.
  const RunResult sct =
      runSct({"convert", "--no-clobber", path("a.sct"), path("b.sct.sct")});
  EXPECT_EQ(sct.exitCode, 0) << sct.err;
  EXPECT_EQ(readBytes(path("b.sct.sct")), kept);
  // Without it an existing output is replaced.
  ASSERT_EQ(runSct({"convert", path("a.sct"), path("b.sct.sct")}).exitCode, 0);
  EXPECT_NE(readBytes(path("b.sct.sct")), kept);
}

// Sets up one picture that can be reached under several names, then asks for outputs that would
// land on an input. Comparing path strings is not enough to pass: hard links, symbolic links and
// dotted paths have to be recognised as the same file.
TEST_F(BatchTest, AnInputIsNeverOverwritten) {
  // Needed before the hard link can be made in it, and for "/./out/../x.sct" to lead back to x.sct
  // on disk.
  makeFolder("out");
  writeBytes(path("x.sct"), SctBuilder(3, 2, 3).bytes());
  writePpm("y.ppm", 4);
  writePpm("z.ppm", 5);
  // out/x.ppm is y.ppm under a second name.
  ASSERT_EQ(link(path("y.ppm").c_str(), path("out/x.ppm").c_str()), 0);
  ASSERT_EQ(symlink(path("z.ppm").c_str(), path("link.ppm").c_str()), 0);
  // Kept as the files were before any run. The cases share one folder, so each must leave the
  // three inputs unchanged for the next.
  const std::vector<uint8_t> x = readBytes(path("x.sct"));
  const std::vector<uint8_t> y = readBytes(path("y.ppm"));
  const std::vector<uint8_t> z = readBytes(path("z.ppm"));

  struct Case {
    const char* reason;
    std::vector<std::string> arguments;
    std::string refused;  // the input whose job is refused
    // The output as the message spells it: the path as it was given or formed, with dots and links
    // left unresolved.
    std::string output;
  };
  const Case cases[] = {
      {"the output's name is the input's",
       {"convert", "--to", "sct", path("x.sct")},
       path("x.sct"),
       path("x.sct")},
      {"the same file by another path",
       {"convert", path("x.sct"), folder() + "/./out/../x.sct"},
       path("x.sct"),
       folder() + "/./out/../x.sct"},
      {"a path through a missing folder, which its words lead to the input",
       {"convert", path("x.sct"), folder() + "/missing/../x.sct"},
       path("x.sct"),
       folder() + "/missing/../x.sct"},
      {"the output is another input of the batch",
       {"convert", "--to", "ppm", path("x.sct"), path("x.ppm"), path("y.ppm")},
       path("y.ppm"),
       path("y.ppm")},
      {"the output is a hard link of an input",
       {"convert", "--to", "ppm", "--out-dir", path("out"), path("x.sct"),
        path("y.ppm")},
       path("x.sct"),
       path("out/x.ppm")},
      {"the output is a symbolic link to the input",
       {"convert", path("z.ppm"), path("link.ppm")},
       path("z.ppm"),
       path("link.ppm")},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.reason);
    const RunResult result = runSct(testCase.arguments);
    EXPECT_EQ(result.exitCode, 1);
    // A search rather than a comparison of the whole text, since in the batch cases other jobs can
    // add lines of their own.
    EXPECT_TRUE(contains(result.err, "sct: " + testCase.refused +
                                         ": its output " + testCase.output +
                                         " is an input file; not "
                                         "overwritten\n"))
        << result.err;
    EXPECT_EQ(readBytes(path("x.sct")), x);
    EXPECT_EQ(readBytes(path("y.ppm")), y);
    EXPECT_EQ(readBytes(path("z.ppm")), z);
  }
}

// Both inputs would become out/x.pgm. The second is gray, which PGM can hold, so the name clash is
// the only reason to turn it down. The first keeps its claim on the name even though its own
// conversion fails.
TEST_F(BatchTest, TwoInputsWithOneOutputConvertOnlyTheFirst) {
  makeFolder("a");
  makeFolder("b");
  writeBytes(path("a/x.sct"), SctBuilder(3, 2, 3).bytes());
  writeBytes(path("b/x.sct"), SctBuilder(1, 2, 3).bytes());
  const RunResult result =
      runSct({"convert", "--to", "pgm", "--out-dir", path("out"),
              path("a/x.sct"), path("b/x.sct")});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_TRUE(contains(result.err, "sct: " + path("b/x.sct") + ": its output " +
                                       path("out/x.pgm") +
                                       " is also the output of " +
                                       path("a/x.sct") + "; not converted\n"))
      << result.err;
  // The first input is RGB, which PGM refuses: it is its own failure.
  EXPECT_TRUE(contains(result.err, "sct: " + path("out/x.pgm") + ": "))
      << result.err;
}

TEST_F(BatchTest, QuietSaysOnlyWhatFailedAndVerboseSaysEverything) {
  writeBytes(path("a.sct"), SctBuilder(3, 2, 3).bytes());
  writeBytes(path("bad.sct"), SctBuilder().signature('X', 'T').bytes());

  const RunResult quiet =
      runSct({"convert", "--to", "ppm", "--quiet", path("a.sct")});
  EXPECT_EQ(quiet.exitCode, 0);
  // The whole error text is compared, so --quiet must drop the summary as well. In the failing run
  // below, a.sct leaves no trace and only the line for bad.sct remains.
  EXPECT_EQ(quiet.err, "");
  const RunResult quietFailure =
      runSct({"convert", "--to", "ppm", "-q", path("a.sct"), path("bad.sct")});
  EXPECT_EQ(quietFailure.exitCode, 1);
  EXPECT_EQ(quietFailure.err, "sct: " + path("bad.sct") +
                                  ": not an SCT file: no \"CT\" signature "
                                  "at byte 80 (found 'X' (0x58) 'T' (0x54))\n");

  // A single conversion has no summary unless asked for one.
  const RunResult single = runSct({"convert", path("a.sct"), path("one.ppm")});
  EXPECT_EQ(single.err, "");
  const RunResult verbose =
      runSct({"convert", "-v", path("a.sct"), path("one.ppm")});
  EXPECT_EQ(verbose.exitCode, 0);
  const std::vector<std::string> said = lines(verbose.err);
  // An RGB file has nothing to say about CMYK; -v says that its rows
  // streamed.
  ASSERT_EQ(said.size(), 3u) << verbose.err;
  // a.sct has two rows, so a single band holds the whole picture.
  EXPECT_EQ(said[0],
            "sct: " + path("a.sct") + ": streamed in bands of 2 rows");
  // The comparison ends at the opening parenthesis; the details inside it are not checked.
  EXPECT_EQ(said[1].rfind(
                "sct: " + path("a.sct") + " -> " + path("one.ppm") + " (", 0),
            0u);
  EXPECT_EQ(said[2].rfind(summary(1, 0, 0), 0), 0u);
}

// The progress line is meant for a terminal, so these runs use runSctOnTerminal in place of
// runSct. "\r" returns to the start of the line and "\033[K" erases from there to its end.
TEST_F(BatchTest, ATerminalSeesOneUpdatingProgressLine) {
  writeBytes(path("a.sct"), SctBuilder(3, 2, 3).bytes());
  writeBytes(path("b.sct"), SctBuilder(3, 2, 3).bytes());
  const RunResult shown = runSctOnTerminal(
      {"convert", "--to", "ppm", path("a.sct"), path("b.sct")});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  // Drawn over itself with a carriage return, wiped before the summary.
  // How many are done when it is first drawn depends on the workers.
  EXPECT_TRUE(contains(shown.err, "\rsct: ")) << shown.err;
  EXPECT_TRUE(contains(shown.err, " of 2 done, ")) << shown.err;
  EXPECT_TRUE(contains(shown.err, "\r\033[Ksct: 2 converted, 0 failed"))
      << shown.err;
  EXPECT_TRUE(fileExists(path("b.ppm")));

  // PGM cannot hold the RGB of these files, so both conversions fail and there are errors to
  // print. Even then --quiet must neither draw the progress line nor wipe it.
  const RunResult quiet = runSctOnTerminal(
      {"convert", "--quiet", "--to", "pgm", path("a.sct"), path("b.sct")});
  EXPECT_EQ(quiet.exitCode, 1);
  EXPECT_FALSE(contains(quiet.err, "\r\033[K")) << quiet.err;
  EXPECT_FALSE(contains(quiet.err, " done, ")) << quiet.err;
}

// Each case pairs a command line with a piece of the complaint it must draw. c.icc is named in
// several of them but never created, so the options have to be judged before a profile is opened.
TEST_F(BatchTest, UsageErrorsTouchNoFile) {
  writeBytes(path("a.sct"), SctBuilder(3, 2, 3).bytes());
  const std::string a = path("a.sct");
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"convert", "--to", "bmp", a}, "--to: unknown format 'bmp'"},
      {{"convert", "--to", "png"}, "no FILE given"},
      {{"convert", "--out-dir", path("out"), a, path("a.png")},
       "--out-dir goes with --to"},
      {{"convert", "--to", "png", "-j", "0", a}, "-j needs a number"},
      {{"convert", "--to", "png", "-jmany", a}, "-j needs a number"},
      {{"convert", "--to", "png", "--keep-cmyk", a},
       "--keep-cmyk needs SCT, TIFF or JPEG output"},
      {{"convert", "--compression", "lzw", a, path("a.png")},
       "--compression applies to TIFF output only"},
      {{"convert", "--compression", "jpeg", a, path("a.tif")},
       "--compression must be none, deflate (or zip) or lzw, not 'jpeg'"},
      {{"convert", "--format", "png", "--to", "png", a},
       "--format goes with a single OUT"},
      {{"convert", "--to", "png", a, "-"}, "not standard input ('-')"},
      {{"convert", a, "-"}, "standard output needs its format"},
      {{"convert", a, "bmp:-"}, "bmp:-: unknown format 'bmp'"},
      {{"convert", "--format", "bmp", a, "-"},
       "--format: unknown format 'bmp'"},
      {{"convert", a, path("a.bmp")},
       "a.bmp: unknown output format '.bmp'; known: .sct, .ct, .png"},
      {{"convert", a, path("a")}, "a: unknown output format (no extension)"},
      {{"convert", "--quiet", "--verbose", a, path("a.png")},
       "--quiet and --verbose exclude each other"},
      {{"convert", "--separate", path("c.icc"), a, path("a.png")},
       "--separate writes CMYK: it needs SCT, TIFF or JPEG output"},
      {{"convert", "--separate", path("c.icc"), "--gray", a, path("a.tif")},
       "--separate and --gray exclude each other"},
      {{"convert", "--gray", a, path("a.ppm")},
       "--gray needs an output that holds gray (not .ppm)"},
      {{"convert", "--sampling", "444", a, path("a.tif")},
       "--sampling applies to JPEG output only"},
      {{"convert", "--sampling", "411", a, path("a.jpg")},
       "--sampling must be 444, 422 or 420, not '411'"},
      {{"convert", "--background", "#12345", a, path("a.png")},
       "--background needs a colour: a name (white, black"},
      {{"convert", "--cmyk-profile", path("c.icc"), "--intent", "vivid", a,
        path("a.png")},
       "--intent must be perceptual, relative, saturation or absolute"},
      {{"convert", "--keep-cmyk", "--cmyk-profile", path("c.icc"), "--intent",
        "relative", a, path("a.tif")},
       "--keep-cmyk converts no colours"},
      {{"convert", a}, "exactly two files"},
      {{"convert", "--rgb", a, path("a.png")}, "--rgb applies to SCT, TIFF and JPEG output only"},
      {{"convert", "--rgb", "--keep-cmyk", a, path("b.sct")},
       "--rgb and --keep-cmyk exclude each other"},
      {{"convert", "--resolution", "0", a, path("b.sct")},
       "--resolution needs pixels per inch from 1 to 100000"},
      {{"convert", "--resolution", "100001", a, path("b.sct")},
       "from 1 to 100000"},
      {{"convert", "--resolution", "300x", a, path("b.sct")},
       "as PPI or XxY, not '300x'"},
      {{"convert", "--resolution", "-5", a, path("b.sct")}, "not '-5'"},
      {{"testcard", "--model", "lab", path("card.sct")},
       "--model must be gray, rgb or cmyk"},
  };
  for (const auto& [arguments, complaint] : cases) {
    std::string words;
    for (const std::string& word : arguments) words += word + " ";
    SCOPED_TRACE(words);
    const RunResult result = runSct(arguments);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_TRUE(contains(result.err, complaint)) << result.err;
    // a.sct alone means that no output was begun and that the --out-dir folder was not made.
    EXPECT_EQ(folderEntries(folder()), std::vector<std::string>({"a.sct"}));
  }
  // -j4 is -j 4.
  EXPECT_EQ(runSct({"convert", "--to", "png", "-j4", a}).exitCode, 0);
}


// Each 1000 x 1000 RGB picture holds 3 MB of pixels; with 8 MB for all the
// conversions, at most two run at once and the others wait their turn
// rather than fail. A picture of 9 MB cannot fit even alone.
TEST_F(BatchTest, ParallelConversionsThatDoNotFitTogetherWaitTheirTurn) {
  const std::vector<uint8_t> body(1000 * 1000 * 3, 0x5A);
  // Six jobs for six files: all of them could start at once, which leaves the memory limit as the
  // only thing that holds them back. 8M is 8,388,608 bytes; two pictures take 6,000,000 of them,
  // and a third would bring that to 9,000,000.
  std::vector<std::string> arguments = {"convert", "--to", "tif",
                                        "--compression", "none", "-j", "6"};
  for (int index = 0; index < 6; ++index) {
    const std::string name = "p" + std::to_string(index) + ".ppm";
    writeBytes(path(name), netpbmBytes("P6", 1000, 1000, 255, body));
    arguments.push_back(path(name));
  }
  const RunResult fitting =
      runSctWithEnvironment(arguments, {"SCT_MEMORY_LIMIT=8M"});
  EXPECT_EQ(fitting.exitCode, 0) << fitting.err;
  EXPECT_TRUE(contains(fitting.err, summary(6, 0, 0))) << fitting.err;

  writeBytes(path("big.ppm"),
             netpbmBytes("P6", 1000, 3000, 255,
                         std::vector<uint8_t>(1000 * 3000 * 3, 1)));
  // Streamed, the big one holds a few strips of its rows and fits, made
  // gray on the way too; as a TIFF whose orientation turns it, it holds its
  // whole picture, which cannot.
  TiffLayout turned;
  turned.width = 1000;
  turned.height = 3000;
  turned.orientation = 3;  // bottom right first
  turned.samples.assign(1000 * 3000 * 3, 1);
  writeTiff(path("big.tif"), turned);
  const RunResult streamed = runSctWithEnvironment(
      {"convert", "--to", "png", path("big.ppm"), path("p0.ppm")},
      {"SCT_MEMORY_LIMIT=8M"});
  EXPECT_EQ(streamed.exitCode, 0) << streamed.err;
  const RunResult gray = runSctWithEnvironment(
      {"convert", "--to", "png", "--gray", path("big.ppm")},
      {"SCT_MEMORY_LIMIT=8M"});
  EXPECT_EQ(gray.exitCode, 0) << gray.err;
  const RunResult alone = runSctWithEnvironment(
      {"convert", "--to", "png", path("big.tif"), path("p0.ppm")},
      {"SCT_MEMORY_LIMIT=8M"});
  // 1000 x 3000 pixels of 3 bytes are 9,000,000 bytes, or 8.58 MiB, which the message rounds to
  // 8.6. No waiting could make room for that, so the file fails while p0.ppm beside it is still
  // converted, hence one of each in the summary.
  EXPECT_EQ(alone.exitCode, 1);
  EXPECT_TRUE(contains(alone.err, "sct: " + path("big.tif") +
                                      ": image too large for memory (1000 x "
                                      "3000, 24 bits per pixel): it needs 8.6 "
                                      "MiB, more than the memory limit of 8 "
                                      "MiB (SCT_MEMORY_LIMIT=8M)\n"))
      << alone.err;
  EXPECT_TRUE(contains(alone.err, summary(1, 1, 0))) << alone.err;
}

// A limit that was meant and mistyped is refused before any file is
// touched, as an option would be, rather than left for the physical memory.
TEST_F(BatchTest, AMemoryLimitThatIsNotASizeIsAUsageError) {
  writeBytes(path("a.ppm"),
             netpbmBytes("P6", 2, 2, 255, std::vector<uint8_t>(12, 7)));
  for (const std::string setting :
       {"lots", "12Q", "-5", "", "0", "99999999999999999999"}) {
    SCOPED_TRACE("'" + setting + "'");
    const RunResult result =
        runSctWithEnvironment({"convert", "--to", "png", path("a.ppm")},
                              {"SCT_MEMORY_LIMIT=" + setting});
    EXPECT_EQ(result.exitCode, 2);
    // The setting is quoted back as it was typed, and the complaint is the entire error text: no
    // summary follows, since no batch was started.
    EXPECT_EQ(result.err, "sct: SCT_MEMORY_LIMIT is '" + setting +
                              "', not a size: give bytes, or a whole number "
                              "followed by K, M or G (as 512M), above 0 and "
                              "below 16 EiB\n");
    EXPECT_EQ(folderEntries(folder()), std::vector<std::string>({"a.ppm"}));
  }
}

}  // namespace
}  // namespace cli_test
