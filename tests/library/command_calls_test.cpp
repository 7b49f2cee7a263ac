// The calls `sct` itself is built on, through the public header alone:
// format names, the word setters, describing a file as `sct info` does,
// batches, test cards, thumbnails and versions, their errors, and two
// threads each with objects and a module of their own.
#include <sct/sct.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Holds the error a call may write through `&error.error` and frees it at the end of the scope.
// The pointer is still null after a call that succeeded, and the destructor passes that on too.
struct Error {
  sct_error* error = nullptr;
  ~Error() { sct_error_free(error); }
  std::string message() const { return sct_error_message(error); }
};
struct Options {
  sct_options* options = sct_options_new();
  ~Options() { sct_options_free(options); }
};
struct Batch {
  sct_batch* batch = sct_batch_new();
  ~Batch() { sct_batch_free(batch); }
};
// Owns a string the library returns through `&text.text`; it must go back through sct_free. A null
// prints as "(null)", so a comparison fails with something readable.
struct Text {
  char* text = nullptr;
  ~Text() { sct_free(text); }
  std::string string() const { return text != nullptr ? text : "(null)"; }
};

// Binary mode keeps the bytes as they are, which the comparison of two JPEG files needs. A file
// that cannot be opened reads as an empty string.
std::string fileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// What a command of the tool prints on standard output.
std::string toolOutput(const std::string& arguments) {
  // The shell splits `arguments` into words, so the paths in it must hold no spaces or shell
  // characters. Standard error is dropped, leaving only what is compared.
  const std::string command =
      std::string(SCT_EXECUTABLE) + " " + arguments + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, got);
  }
  // The exit status is not looked at, since some callers want the output of a command that refuses
  // its file.
  pclose(pipe);
  return output;
}

// Note sink for sct_options_set_notes. `context` must be a vector of string pairs that outlives
// the calls using those options; the path and note are copied into it, so the pointers are not
// kept.
void collectNote(void* context, const char* path, const char* note) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(context)
      ->emplace_back(path, note);
}

// Gives each test a new folder, removed with its contents afterwards, so tests can reuse names
// such as card.sct without meeting each other's files.
class CommandCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/sct-command-calls-XXXXXX";
    // mkdtemp writes the real name over the Xs in place, so the buffer must be writable and
    // `folder_` can only be taken from it afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string path(const std::string& name) const {
    return folder_ + "/" + name;
  }

  // A test card of `model` at 300 ppi.
  std::string card(const std::string& name, sct_colour_model model,
                   int32_t width = 64, int32_t height = 48) const {
    Options options;
    sct_options_set_resolution(options.options, 300, 300);
    Error error;
    const std::string file = path(name);
    // The extension of `name` picks the file format, so "card.png" yields a PNG and "rgb.tif" a
    // TIFF. EXPECT is used because ASSERT cannot return from a function that has a value to give.
    EXPECT_EQ(sct_write_testcard(file.c_str(), width, height, model,
                                 options.options, &error.error),
              SCT_OK)
        << error.message();
    return file;
  }

  std::string folder_;
};

// Covers the lookup from word to format, the choice of output format from a path, which formats
// hold CMYK, and printable names. A word may have a leading dot or capitals; an empty word, a lone
// dot and null all give the unknown format.
TEST_F(CommandCallsTest, FormatsAreNamedByTheLibrary) {
  const std::pair<const char*, sct_format> words[] = {
      {"sct", SCT_FORMAT_SCT},  {".CT", SCT_FORMAT_SCT},
      {"tif", SCT_FORMAT_TIFF}, {".TIFF", SCT_FORMAT_TIFF},
      {"jpeg", SCT_FORMAT_JPEG}, {"png", SCT_FORMAT_PNG},
      {"pgm", SCT_FORMAT_PGM},  {"pnm", SCT_FORMAT_PNM},
      {"gif", SCT_FORMAT_UNKNOWN}, {"", SCT_FORMAT_UNKNOWN},
      {".", SCT_FORMAT_UNKNOWN},
  };
  for (const auto& [word, format] : words) {
    EXPECT_EQ(sct_format_named(word), format) << word;
  }
  EXPECT_EQ(sct_format_named(nullptr), SCT_FORMAT_UNKNOWN);

  sct_format format = SCT_FORMAT_UNKNOWN;
  // Unlike sct_format_named this takes a whole path, and it reports an unknown extension as an
  // error. Null is passed for the error where the details are not wanted.
  EXPECT_EQ(sct_output_format("a/b.JPG", &format, nullptr), SCT_OK);
  EXPECT_EQ(format, SCT_FORMAT_JPEG);
  Error error;
  EXPECT_EQ(sct_output_format("photo.xyz", &format, &error.error),
            SCT_ERROR_ARGUMENT);
  // The list of known extensions comes from the library itself, so adding a format does not break
  // this check; only the start of the list is pinned below.
  EXPECT_EQ(error.message(),
            std::string("photo.xyz: unknown output format '.xyz'; known: ") +
                sct_format_extensions());
  EXPECT_NE(std::string(sct_format_extensions()).find(".sct, .ct"),
            std::string::npos);

  for (const sct_format cmyk : {SCT_FORMAT_SCT, SCT_FORMAT_TIFF,
                                SCT_FORMAT_JPEG}) {
    EXPECT_EQ(sct_format_holds_cmyk(cmyk), 1) << cmyk;
  }
  for (const sct_format other : {SCT_FORMAT_PNG, SCT_FORMAT_PPM,
                                 SCT_FORMAT_PNM, SCT_FORMAT_UNKNOWN}) {
    EXPECT_EQ(sct_format_holds_cmyk(other), 0) << other;
  }

  // The lone byte E9 is not valid UTF-8, so it comes back as the four characters \xE9, while C3 A9
  // is a valid pair and stays as it is. The slash is untouched.
  char* shown = sct_printable_name("caf\xE9/\xC3\xA9t\xC3\xA9.sct");
  ASSERT_NE(shown, nullptr);
  EXPECT_STREQ(shown, "caf\\xE9/\xC3\xA9t\xC3\xA9.sct");
  sct_free(shown);
  // Null in gives null out, so there is nothing to free.
  EXPECT_EQ(sct_printable_name(nullptr), nullptr);
}

// Each setter that takes a word takes the tool's words and refuses others;
// a refused one leaves the options as they were, so a conversion still
// works with them.
TEST_F(CommandCallsTest, WordSettersTakeTheToolsWords) {
  using Setter = sct_status (*)(sct_options*, const char*);
  // One row for each setter. `taken` must begin with a real word, because its front is used again
  // below with null options.
  struct Case {
    const char* name;
    Setter set;
    std::vector<const char*> taken;
    std::vector<const char*> refused;
  };
  // The refused words sit close to good ones. A colour has three or six hex digits after the #, so
  // "#ff" and "#ffcc0" fail on length and "#gggggg" on its digits. "relative " fails for its
  // trailing space. Intents and colour names ignore case, but line layouts do not, so "Padded" is
  // refused.
  const Case cases[] = {
      {"intent", sct_options_set_intent,
       {"perceptual", "Relative", "SATURATION", "absolute", nullptr},
       {"", "colorimetric", "relative "}},
      {"background", sct_options_set_background,
       {"white", "Grey", "#ffcc00", "#FC0", nullptr},
       {"", "#ff", "#ffcc0", "#gggggg", "transparent"}},
      {"sampling", sct_options_set_sampling,
       {"444", "4:2:2", "420", nullptr},
       {"", "411", "4:4:0"}},
      {"line layout", sct_options_set_line_layout,
       {"padded", "unpadded", nullptr},
       {"", "Padded", "decide"}},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    Options options;
    for (const char* word : entry.taken) {
      EXPECT_EQ(entry.set(options.options, word), SCT_OK)
          << (word ? word : "NULL");
    }
    for (const char* word : entry.refused) {
      EXPECT_EQ(entry.set(options.options, word), SCT_ERROR_ARGUMENT) << word;
    }
    // The word is a good one, so the refusal can only come from the null options.
    EXPECT_EQ(entry.set(nullptr, entry.taken.front()), SCT_ERROR_ARGUMENT);
  }

  Options options;
  // Just outside the range at both ends: 0 and 1025 are refused, and 4 is taken.
  EXPECT_EQ(sct_options_set_threads(options.options, 0), SCT_ERROR_ARGUMENT);
  EXPECT_EQ(sct_options_set_threads(options.options, 1025),
            SCT_ERROR_ARGUMENT);
  EXPECT_EQ(sct_options_set_threads(options.options, 4), SCT_OK);
  using PathSetter = sct_status (*)(sct_options*, const char*);
  // These four setters share one signature and one rule: null options are an error, while a null
  // path is accepted.
  for (const PathSetter set :
       {sct_options_set_separation_profile, sct_options_set_rgb_profile,
        sct_options_set_input_profile, sct_options_set_module}) {
    EXPECT_EQ(set(nullptr, "x.icc"), SCT_ERROR_ARGUMENT);
    EXPECT_EQ(set(options.options, nullptr), SCT_OK);
  }
  EXPECT_EQ(sct_options_set_details(nullptr, nullptr, nullptr),
            SCT_ERROR_ARGUMENT);
  EXPECT_EQ(sct_options_set_black_point_compensation(nullptr, 1),
            SCT_ERROR_ARGUMENT);
  EXPECT_EQ(sct_options_set_ignore_embedded_profiles(nullptr, 1),
            SCT_ERROR_ARGUMENT);

  // The options refused every bad word above and still convert, with 4:2:0
  // as the tool's --sampling 420 makes it.
  const std::string input = card("card.sct", SCT_RGB);
  // Must match the --sampling given to the tool below, since the two JPEG files are compared byte
  // for byte.
  sct_options_set_sampling(options.options, "420");
  Error error;
  ASSERT_EQ(sct_convert(input.c_str(), path("library.jpg").c_str(),
                        options.options, &error.error),
            SCT_OK)
      << error.message();
  // Run for the file it writes; what it prints is ignored.
  toolOutput("convert -q --sampling 420 " + input + " " + path("tool.jpg"));
  EXPECT_EQ(fileText(path("library.jpg")), fileText(path("tool.jpg")));
}

// A file is described in the very bytes `sct info` prints, text and JSON,
// accepted or not.
TEST_F(CommandCallsTest, DescribesAFileAsSctInfoPrintsIt) {
  const std::string sct = card("card.sct", SCT_CMYK);
  const std::string png = card("card.png", SCT_RGB);
  for (const int json : {0, 1}) {
    SCOPED_TRACE(json ? "JSON" : "text");
    Text text;
    Error error;
    ASSERT_EQ(sct_describe(sct.c_str(), nullptr, json, &text.text,
                           &error.error),
              SCT_OK)
        << error.message();
    // Success leaves the error pointer null.
    EXPECT_EQ(error.error, nullptr);
    // The library returns the line without a final newline and the tool adds one, hence the "\n"
    // here; the next check makes sure there is no newline inside either.
    EXPECT_EQ(text.string() + "\n",
              toolOutput(std::string("info ") + (json ? "--json " : "") + sct));
    EXPECT_EQ(text.string().find('\n'), std::string::npos);
  }
  {
    Text text;
    Error error;
    // In text mode a refused file yields only the error and the text stays null, in contrast to
    // the JSON case below.
    EXPECT_EQ(sct_describe(png.c_str(), nullptr, 0, &text.text, &error.error),
              SCT_ERROR_FORMAT);
    EXPECT_EQ(text.text, nullptr);
    EXPECT_EQ(error.message(),
              png + ": a PNG image, not SCT; `sct convert` reads it");
  }
  {
    // In JSON a refused file still has its object.
    Text text;
    Error error;
    // Status and text are both set here, so a caller has to free the text even when the call does
    // not return SCT_OK.
    EXPECT_EQ(sct_describe(png.c_str(), nullptr, 1, &text.text, &error.error),
              SCT_ERROR_FORMAT);
    EXPECT_EQ(text.string() + "\n", toolOutput("info --json " + png));
    EXPECT_NE(text.string().find("\"detectedFormat\":\"PNG\""),
              std::string::npos);
  }
  {
    Text text;
    Error error;
    EXPECT_EQ(sct_describe(path("missing.sct").c_str(), nullptr, 0,
                           &text.text, &error.error),
              SCT_ERROR_FILE);
    // rfind with position 0 matches only at the very start, so this is a "begins with" test. The
    // reason after the colon is left open.
    EXPECT_EQ(error.message().rfind(path("missing.sct") + ": ", 0), 0u)
        << error.message();
  }
  EXPECT_EQ(sct_describe(nullptr, nullptr, 0, nullptr, nullptr),
            SCT_ERROR_ARGUMENT);
}

// A lenient read accepts a units byte of 2 and says so through the note
// sink, naming the byte; a strict one refuses the file.
TEST_F(CommandCallsTest, ALenientDescriptionTellsTheSinkWhatItAccepted) {
  const std::string sct = card("units.sct", SCT_GRAY);
  {
    // Opening for both reading and writing keeps the contents, where writing alone would empty the
    // file. The block closes the stream, so the changed byte is on disk before the file is
    // described.
    std::fstream file(sct, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(1024);
    file.put(2);
  }
  Text strictText;
  Error strict;
  // Null options mean a strict read, which is why the same file passes only further down.
  EXPECT_EQ(sct_describe(sct.c_str(), nullptr, 0, &strictText.text,
                         &strict.error),
            SCT_ERROR_FORMAT);
  EXPECT_NE(strict.message().find("units byte is 2"), std::string::npos)
      << strict.message();

  Options options;
  std::vector<std::pair<std::string, std::string>> notes;
  sct_options_set_lenient(options.options, 1);
  // `notes` is handed over by address and filled while sct_describe runs.
  sct_options_set_notes(options.options, collectNote, &notes);
  Text text;
  ASSERT_EQ(sct_describe(sct.c_str(), options.options, 0, &text.text, nullptr),
            SCT_OK);
  // 64 x 48 is the default size of `card`; changing that default changes this text.
  EXPECT_EQ(text.string().rfind(sct + ": 64 x 48, 8 bits per pixel", 0), 0u)
      << text.string();
  // Exactly one note is expected, and the test has to stop otherwise because the next lines index
  // into the vector.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, sct);
  EXPECT_NE(notes[0].second.find("byte 1024"), std::string::npos)
      << notes[0].second;
}

// Without its module nothing can be described and no version text hides
// it; with one named that cannot be loaded, every call says why.
TEST_F(CommandCallsTest, AModuleThatCannotBeLoadedIsSaid) {
  // The card itself is good, so a failure below can only come from the module.
  const std::string sct = card("card.sct", SCT_RGB);
  Options options;
  const std::string missing = path("nowhere/sctfilter.so");
  sct_options_set_module(options.options, missing.c_str());
  // The second round makes sure a failed load is reported again in full, and is not taken for a
  // loaded module on the next call.
  for (int round = 0; round < 2; ++round) {
    Text text;
    Error error;
    EXPECT_EQ(sct_describe(sct.c_str(), options.options, 1, &text.text,
                           &error.error),
              SCT_ERROR_SETUP);
    // JSON was asked for, yet there is no object: that is given for a file that was examined and
    // refused, not when the setup fails.
    EXPECT_EQ(text.text, nullptr);
    EXPECT_NE(error.message().find(missing), std::string::npos)
        << error.message();
  }
  Text versions;
  // Asking for versions succeeds even with an unusable module; the trouble is told in the text, on
  // the module line, and the libraries still follow on the next line.
  ASSERT_EQ(sct_versions(options.options, &versions.text, nullptr), SCT_OK);
  EXPECT_EQ(versions.string().rfind("module: " + missing + " (cannot be used: ",
                                    0),
            0u)
      << versions.string();
  EXPECT_NE(versions.string().find(")\nlibraries: "), std::string::npos);

  Text working;
  ASSERT_EQ(sct_versions(nullptr, &working.text, nullptr), SCT_OK);
  EXPECT_EQ(working.string().find("cannot be used"), std::string::npos)
      << working.string();
  // The tool prints a line of its own before the library's text, so everything up to and including
  // the first newline is cut off before comparing.
  EXPECT_EQ(working.string(), toolOutput("--version").substr(
                                  toolOutput("--version").find('\n') + 1));
  EXPECT_EQ(sct_versions(nullptr, nullptr, nullptr), SCT_ERROR_ARGUMENT);
}

// Writes a 400 x 100 card in each colour model, probes it, then probes a thumbnail made from it.
// After that come the refused arguments and a missing input.
TEST_F(CommandCallsTest, TestcardsAndThumbnails) {
  const std::pair<sct_colour_model, const char*> cards[] = {
      {SCT_GRAY, "gray.sct"}, {SCT_RGB, "rgb.tif"}, {SCT_CMYK, "cmyk.sct"}};
  for (const auto& [model, name] : cards) {
    SCOPED_TRACE(name);
    const std::string file = card(name, model, 400, 100);
    sct_info info = {};
    // The caller must fill in the size of the structure before the call; the same holds for
    // sct_batch_result.
    info.size = sizeof info;
    ASSERT_EQ(sct_probe(file.c_str(), nullptr, &info, nullptr), SCT_OK);
    EXPECT_EQ(info.colour_model, model);
    EXPECT_EQ(info.width, 400);
    EXPECT_NEAR(info.x_resolution, 300, 0.01);

    const std::string thumbnail = file + ".png";
    Error error;
    // 128 is the limit for the longer side. 400 x 100 shrinks by 128 / 400, so the height becomes
    // 100 * 128 / 400 = 32.
    ASSERT_EQ(sct_write_thumbnail(file.c_str(), thumbnail.c_str(), 128,
                                  nullptr, &error.error),
              SCT_OK)
        << error.message();
    sct_info small = {};
    small.size = sizeof small;
    ASSERT_EQ(sct_probe(thumbnail.c_str(), nullptr, &small, nullptr), SCT_OK);
    EXPECT_EQ(small.format, SCT_FORMAT_PNG);
    EXPECT_EQ(small.width, 128);
    EXPECT_EQ(small.height, 32);
    // PNG cannot hold CMYK, so the CMYK card gives an RGB thumbnail, while gray stays gray.
    EXPECT_EQ(small.colour_model, model == SCT_GRAY ? SCT_GRAY : SCT_RGB);
  }

  Error error;
  // A width of 0 is refused as an argument.
  EXPECT_EQ(sct_write_testcard(path("none.sct").c_str(), 0, 10, SCT_RGB,
                               nullptr, &error.error),
            SCT_ERROR_ARGUMENT);
  EXPECT_EQ(sct_write_testcard(path("none.sct").c_str(), 10, 10,
                               static_cast<sct_colour_model>(2), nullptr,
                               nullptr),
            SCT_ERROR_ARGUMENT);
  // The input does not exist either, but the size of 4097 is what gets reported, so arguments are
  // checked before the file is opened.
  EXPECT_EQ(sct_write_thumbnail(path("none.sct").c_str(),
                                path("none.png").c_str(), 4097, nullptr,
                                nullptr),
            SCT_ERROR_ARGUMENT);
  Error missing;
  // Here the size is allowed and only the input is missing. The message must begin with the
  // input's path, and no output may be left behind.
  EXPECT_NE(sct_write_thumbnail(path("none.sct").c_str(),
                                path("none.png").c_str(), 64, nullptr,
                                &missing.error),
            SCT_OK);
  EXPECT_EQ(missing.message().rfind(path("none.sct") + ": ", 0), 0u)
      << missing.message();
  EXPECT_FALSE(std::filesystem::exists(path("none.png")));
}

// What a batch prints, from a stream of the caller's.
class Messages {
 public:
  // tmpfile gives a nameless file that disappears at fclose, so nothing needs clearing up. The
  // object must live through any sct_batch_run that prints to its stream.
  Messages() : stream_(tmpfile()) {}
  ~Messages() { fclose(stream_); }
  FILE* stream() const { return stream_; }
  std::string text() const {
    // A stream that was just written needs a flush or a reposition before it is read. Rewinding
    // also means each call returns the whole text from the beginning.
    fflush(stream_);
    rewind(stream_);
    std::string text;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, stream_)) > 0) {
      text.append(buffer, got);
    }
    return text;
  }

 private:
  FILE* stream_;
};

// Runs one batch of three entries twice: first with default options, then with replacing turned
// off and quiet output. One entry would overwrite an input, so it fails in both runs without
// stopping the others.
TEST_F(CommandCallsTest, ABatchConvertsEachFileAloneAndSaysHowItWent) {
  const std::string first = card("first.sct", SCT_RGB);
  const std::string second = card("second.sct", SCT_CMYK);
  Batch batch;
  // Neither "out" nor "out/deeper" exists yet; the run has to create both.
  ASSERT_EQ(sct_batch_set_outputs(batch.batch, ".tif",
                                  path("out/deeper").c_str()),
            SCT_OK);
  // With a null output the name is built from sct_batch_set_outputs, so first.sct becomes
  // out/deeper/first.tif.
  sct_batch_add(batch.batch, first.c_str(), nullptr);
  sct_batch_add(batch.batch, second.c_str(), nullptr);
  // An output that is an input is refused before anything is touched.
  sct_batch_add(batch.batch, second.c_str(), first.c_str());
  sct_batch_set_jobs(batch.batch, 2);
  Messages messages;
  sct_batch_set_messages(batch.batch, messages.stream());
  sct_batch_result result = {};
  result.size = sizeof result;
  Error error;
  // The call returns SCT_OK although one file fails: trouble with a single file appears only in
  // the counts and messages, and the status tells whether the batch could run.
  ASSERT_EQ(sct_batch_run(batch.batch, nullptr, &result, &error.error), SCT_OK)
      << error.message();
  EXPECT_EQ(result.converted, 2u);
  EXPECT_EQ(result.failed, 1u);
  EXPECT_EQ(result.skipped, 0u);
  EXPECT_TRUE(std::filesystem::exists(path("out/deeper/first.tif")));
  EXPECT_TRUE(std::filesystem::exists(path("out/deeper/second.tif")));
  const std::string said = messages.text();
  // Searched for, not compared as a whole, because the text also holds the summary, whose end is
  // left open here.
  EXPECT_NE(said.find("sct: " + second + ": its output " + first +
                      " is an input file; not overwritten\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("sct: 2 converted, 1 failed, 0 skipped, "),
            std::string::npos)
      << said;

  // Kept outputs are skipped, and quiet says nothing of them.
  Options keep;
  sct_options_set_replace(keep.options, 0);
  Messages quietly;
  sct_batch_set_messages(batch.batch, quietly.stream());
  sct_batch_set_verbosity(batch.batch, SCT_QUIET);
  // The batch keeps its entries after a run, so it can run again, and the new counts replace the
  // old ones in `result`.
  ASSERT_EQ(sct_batch_run(batch.batch, keep.options, &result, nullptr),
            SCT_OK);
  EXPECT_EQ(result.skipped, 2u);
  EXPECT_EQ(result.failed, 1u);
  // The whole text is compared: quiet drops the summary and the skipped files but still prints the
  // failure.
  EXPECT_EQ(quietly.text(), "sct: " + second + ": its output " + first +
                                " is an input file; not overwritten\n");
}

// What stops a batch before any file is touched, each with its status.
TEST_F(CommandCallsTest, ABatchThatCannotStartTouchesNoFile) {
  const std::string input = card("in.sct", SCT_RGB);
  // One obstacle for each case, with the status it must give and a piece of text its message must
  // contain. `name` also becomes part of the output folder's name, so the cases do not share a
  // folder.
  struct Case {
    const char* name;
    const char* memoryLimit;  // SCT_MEMORY_LIMIT, or none
    const char* cmykProfile;
    bool folderIsAFile;
    sct_status status;
    const char* said;
  };
  const Case cases[] = {
      {"memory limit", "12 apples", nullptr, false, SCT_ERROR_ARGUMENT,
       "SCT_MEMORY_LIMIT"},
      {"profile", nullptr, "/nonexistent/press.icc", false, SCT_ERROR_SETUP,
       "/nonexistent/press.icc"},
      {"folder", nullptr, nullptr, true, SCT_ERROR_FILE, "not a directory"},
  };
  for (const Case& entry : cases) {
    SCOPED_TRACE(entry.name);
    const std::string folder = path(std::string("out-") + entry.name);
    // The temporary stream is closed at the end of this statement, so a plain file already stands
    // where the folder should go when the batch runs.
    if (entry.folderIsAFile) std::ofstream(folder) << "x";
    if (entry.memoryLimit != nullptr) {
      setenv("SCT_MEMORY_LIMIT", entry.memoryLimit, 1);
    }
    Options options;
    if (entry.cmykProfile != nullptr) {
      sct_options_set_cmyk_profile(options.options, entry.cmykProfile);
    }
    Batch batch;
    sct_batch_set_outputs(batch.batch, ".png", folder.c_str());
    sct_batch_add(batch.batch, input.c_str(), nullptr);
    sct_batch_result result = {};
    result.size = sizeof result;
    Error error;
    EXPECT_EQ(sct_batch_run(batch.batch, options.options, &result,
                            &error.error),
              entry.status);
    // The variable belongs to the whole process, so it is cleared right after the run and the next
    // case starts without it. The check above is an EXPECT, which lets a failure still reach this
    // line.
    unsetenv("SCT_MEMORY_LIMIT");
    EXPECT_NE(error.message().find(entry.said), std::string::npos)
        << error.message();
    EXPECT_EQ(result.converted + result.failed + result.skipped, 0u);
    // False in all three cases: in the first two the folder was never made, and in the third the
    // path is still the plain file.
    EXPECT_EQ(std::filesystem::is_directory(folder), false);
  }

  Batch batch;
  sct_batch_add(batch.batch, input.c_str(), nullptr);
  sct_batch_result result = {};
  result.size = sizeof result;
  Error error;
  // Neither the batch nor its entry names an output, so there is nowhere to write.
  EXPECT_EQ(sct_batch_run(batch.batch, nullptr, &result, &error.error),
            SCT_ERROR_ARGUMENT);
  EXPECT_NE(error.message().find("no output"), std::string::npos);
  // A size of 4 is less than the structure needs.
  result.size = 4;
  EXPECT_EQ(sct_batch_run(batch.batch, nullptr, &result, nullptr),
            SCT_ERROR_ARGUMENT);
  // The suffix must start with a dot, as ".tif" does in the other batches.
  EXPECT_EQ(sct_batch_set_outputs(batch.batch, "tif", nullptr),
            SCT_ERROR_ARGUMENT);
  // 1025 is refused for jobs just as it is for threads.
  EXPECT_EQ(sct_batch_set_jobs(batch.batch, 1025), SCT_ERROR_ARGUMENT);
  EXPECT_EQ(sct_batch_set_verbosity(batch.batch,
                                    static_cast<sct_verbosity>(7)),
            SCT_ERROR_ARGUMENT);
  EXPECT_EQ(sct_batch_add(nullptr, input.c_str(), nullptr),
            SCT_ERROR_ARGUMENT);
}

// Two threads, each with options naming a module path of its own (the same
// module reached two ways, so loaded twice at once) and a batch of its own,
// describe and convert at once and get what each alone would.
TEST_F(CommandCallsTest, TwoThreadsWithModulesAndBatchesOfTheirOwn) {
  Text versions;
  ASSERT_EQ(sct_versions(nullptr, &versions.text, nullptr), SCT_OK);
  const std::string text = versions.string();
  // "module: " is 8 characters long, so this takes the rest of the first line as the path. It
  // relies on nothing following the path when the module works.
  const std::string module = text.substr(8, text.find('\n') - 8);
  const std::string folder = module.substr(0, module.rfind('/'));
  // The second path climbs out of the folder and back in, as in /a/b/../b/sctfilter.so: the same
  // file under a different string.
  const std::string modules[] = {module,
                                 folder + "/../" +
                                     folder.substr(folder.rfind('/') + 1) +
                                     "/sctfilter.so"};
  const std::string inputs[] = {card("a.sct", SCT_CMYK),
                                card("b.sct", SCT_GRAY)};
  // The reference lines are made one after the other with the default module before any thread
  // starts.
  std::string expected[2];
  for (int index = 0; index < 2; ++index) {
    Text line;
    ASSERT_EQ(sct_describe(inputs[index].c_str(), nullptr, 1, &line.text,
                           nullptr),
              SCT_OK);
    expected[index] = line.string();
  }
  // Outcomes go through `good` and are checked after the joins, because an ASSERT here would only
  // leave the lambda and not the test. The loop stops after the first bad round.
  auto work = [&](int index, bool* good) {
    *good = true;
    for (int round = 0; round < 6 && *good; ++round) {
      Options options;
      sct_options_set_module(options.options, modules[index].c_str());
      Text line;
      *good = sct_describe(inputs[index].c_str(), options.options, 1,
                           &line.text, nullptr) == SCT_OK &&
              line.string() == expected[index];
      Batch batch;
      // Each thread writes to a folder of its own, out0 or out1. The gray input goes to .pgm and
      // the CMYK one to .tif, formats that can hold them.
      const std::string out = path("out" + std::to_string(index));
      sct_batch_set_outputs(batch.batch, index ? ".pgm" : ".tif", out.c_str());
      sct_batch_add(batch.batch, inputs[index].c_str(), nullptr);
      sct_batch_set_verbosity(batch.batch, SCT_QUIET);
      // From the second round on the output already exists. Default options replace it, so
      // `converted` must be 1 every time and not turn into a skip.
      sct_batch_result result = {};
      result.size = sizeof result;
      *good = *good &&
              sct_batch_run(batch.batch, options.options, &result, nullptr) ==
                  SCT_OK &&
              result.converted == 1;
    }
  };
  bool first = false;
  bool second = false;
  // The lambda refers to this test's local variables, so both threads have to be joined before the
  // function ends.
  std::thread a(work, 0, &first);
  std::thread b(work, 1, &second);
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

}  // namespace
