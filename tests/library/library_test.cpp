// libsct through its public header alone, as a program outside the project
// uses it: probe, read, write and convert, their errors, and two threads
// on objects of their own.
#include <sct/sct.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector, so two
// missing files would compare equal; the tests therefore assert that both writers succeeded before
// comparing their output.
std::vector<uint8_t> bytesOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// Owns what the library hands out.
struct Image {
  // Null until sct_read stores an image through this pointer's address. The destructor hands over
  // whatever is here, including the null left by a failed read.
  sct_image* image = nullptr;
  ~Image() { sct_image_free(image); }
};
struct Error {
  // Filled through its address by a call that fails. The tests stream message() after an
  // assertion, and gtest evaluates that part only when the assertion has failed.
  sct_error* error = nullptr;
  ~Error() { sct_error_free(error); }
  std::string message() const { return sct_error_message(error); }
};
struct Options {
  // Made with the object, so a test can pass it to the setters at once; it must stay in scope for
  // every call that uses it.
  sct_options* options = sct_options_new();
  ~Options() { sct_options_free(options); }
};

// Gives each test a new folder of its own, so fixed names such as in.sct can be reused from test
// to test without meeting.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/sct-library-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, hence the writable data(); folder_ can take
    // the name only after the call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string path(const std::string& name) const {
    return folder_ + "/" + name;
  }

  // An image whose every sample differs from its neighbours.
  static sct_image* pattern(int32_t width, int32_t height,
                            sct_colour_model model) {
    // The caller owns the result, and the tests put it straight into an Image, which frees it.
    sct_image* image = sct_image_new(width, height, model);
    for (int32_t y = 0; y < height; ++y) {
      // Here i counts bytes across the whole stride, not pixels. Row 1, byte 2 gets 31 + 14 + 5 =
      // 50; larger sums wrap at 256, so row 10, byte 0 gets 315 - 256 = 59.
      for (size_t i = 0; i < image->stride; ++i) {
        image->samples[y * image->stride + i] =
            static_cast<uint8_t>(y * 31 + i * 7 + 5);
      }
    }
    // The two resolutions differ so that a format swapping the axes would fail the checks.
    image->x_resolution = 300;
    image->y_resolution = 150;
    return image;
  }

  // The assertions are fatal only to this helper: a mismatch returns from here and marks the test
  // failed, but the calling test goes on.
  static void expectSameSamples(const sct_image& a, const sct_image& b) {
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    ASSERT_EQ(a.colour_model, b.colour_model);
    for (int32_t y = 0; y < a.height; ++y) {
      // Rows are compared one at a time, each image by its own stride, and only over width times
      // channels, so neither a different stride nor the bytes after the last pixel count as a
      // difference.
      ASSERT_EQ(0, memcmp(a.samples + y * a.stride, b.samples + y * b.stride,
                          static_cast<size_t>(a.width) * a.channels))
          << "row " << y;
    }
  }

  std::string folder_;
};

// Every lossless format gives back the samples it was given, in the colour
// model it holds them in, and its resolution.
TEST_F(LibraryTest, WritesAndReadsBackEveryModelItsFormatsHold) {
  struct Case {
    const char* name;
    sct_colour_model model;
    // False for PPM and PGM, whose headers have no field for a resolution; the samples are still
    // compared.
    bool resolution;
  };
  const Case cases[] = {
      {"gray.sct", SCT_GRAY, true},  {"rgb.sct", SCT_RGB, true},
      {"cmyk.sct", SCT_CMYK, true},  {"cmyk.tif", SCT_CMYK, true},
      {"rgb.tif", SCT_RGB, true},    {"gray.png", SCT_GRAY, true},
      {"rgb.png", SCT_RGB, true},    {"rgb.ppm", SCT_RGB, false},
      {"gray.pgm", SCT_GRAY, false},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    // Image and error are made anew for each case, so nothing read or reported for one format can
    // satisfy the checks of the next.
    Image written{pattern(7, 5, item.model)};
    Error error;
    ASSERT_EQ(sct_write(written.image, path(item.name).c_str(), nullptr,
                        &error.error),
              SCT_OK)
        << error.message();
    Image read;
    ASSERT_EQ(sct_read(path(item.name).c_str(), nullptr, &read.image,
                       &error.error),
              SCT_OK)
        << error.message();
    expectSameSamples(*read.image, *written.image);
    if (item.resolution) {
      // The tolerance leaves room for formats that store resolution in another unit: PNG, for one,
      // keeps whole pixels per metre, so a value per inch comes back slightly rounded.
      EXPECT_NEAR(read.image->x_resolution, 300, 0.5);
      EXPECT_NEAR(read.image->y_resolution, 150, 0.5);
    }
  }
}

TEST_F(LibraryTest, ProbesWhatAFileHolds) {
  Image cmyk{pattern(64, 40, SCT_CMYK)};
  Options options;
  // The name travels through the options into the SCT file, and the probe below must find it
  // there.
  ASSERT_EQ(sct_options_set_name(options.options, "plate"), SCT_OK);
  ASSERT_EQ(sct_write(cmyk.image, path("plate.sct").c_str(), options.options,
                      nullptr),
            SCT_OK);
  sct_info info;
  // The caller states the size of its structure before the call; a size that is too small is
  // refused, as NotesAndErrorsSayWhatAndWhere checks.
  info.size = sizeof info;
  Error error;
  ASSERT_EQ(sct_probe(path("plate.sct").c_str(), nullptr, &info, &error.error),
            SCT_OK)
      << error.message();
  EXPECT_EQ(info.format, SCT_FORMAT_SCT);
  EXPECT_EQ(info.width, 64);
  EXPECT_EQ(info.height, 40);
  EXPECT_EQ(info.colour_model, SCT_CMYK);
  EXPECT_EQ(info.separations, 4);
  EXPECT_NEAR(info.x_resolution, 300, 0.01);
  EXPECT_EQ(info.padded_lines, 0);
  // One byte for each ink of each pixel: 4 * 64 * 40 = 10240.
  EXPECT_EQ(info.data_bytes, 4u * 64 * 40);
  EXPECT_STREQ(info.name, "plate");

  Image rgb{pattern(9, 4, SCT_RGB)};
  ASSERT_EQ(sct_write(rgb.image, path("rgb.png").c_str(), nullptr, nullptr),
            SCT_OK);
  // The structure is used a second time, so its size is set again rather than relying on what the
  // first probe left in the field.
  info.size = sizeof info;
  ASSERT_EQ(sct_probe(path("rgb.png").c_str(), nullptr, &info, nullptr),
            SCT_OK);
  EXPECT_EQ(info.format, SCT_FORMAT_PNG);
  EXPECT_EQ(info.width, 9);
  EXPECT_EQ(info.colour_model, SCT_RGB);
}

// A conversion is the tool's: the same bytes as `sct convert` writes.
TEST_F(LibraryTest, ConvertsAsTheToolDoes) {
  Image cmyk{pattern(33, 21, SCT_CMYK)};
  ASSERT_EQ(sct_write(cmyk.image, path("in.sct").c_str(), nullptr, nullptr),
            SCT_OK);
  // The same names in two folders: an SCT output stores its name.
  std::filesystem::create_directory(path("library"));
  // Both folders must exist before the loop, since each output path below lies in one of them.
  std::filesystem::create_directory(path("tool"));
  for (const char* output : {"out.tif", "out.png", "out.jpg", "out.ppm",
                             "again.sct"}) {
    SCOPED_TRACE(output);
    // Library and tool start from the same in.sct and write the same leaf name, so any difference
    // in the bytes comes from the conversion. That is also why a lossy JPEG can be compared
    // exactly.
    const std::string byLibrary = path("library/") + output;
    const std::string byTool = path("tool/") + output;
    Error error;
    ASSERT_EQ(sct_convert(path("in.sct").c_str(), byLibrary.c_str(), nullptr,
                          &error.error),
              SCT_OK)
        << error.message();
    // The command goes through the shell without quotes, which works because the folder's name
    // holds no spaces; a path with spaces would need quoting here.
    const std::string command = std::string(SCT_EXECUTABLE) + " convert -q " +
                                path("in.sct") + " " + byTool;
    // Zero means that the shell ran and the tool exited with 0; any other result stops the test
    // before files are compared.
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(bytesOf(byLibrary), bytesOf(byTool));
  }
}

// A CMYK file read as RGB has the pixels `sct convert` gives an RGB
// output, the note saying how; gray and RGB files read as without it.
TEST_F(LibraryTest, ReadsCmykAsRgbAsAConversionDoes) {
  // One set of options serves all three models, which shows that the setting acts on CMYK input
  // and leaves the others as they are.
  Options asRgb;
  std::vector<std::string> notes;
  ASSERT_EQ(sct_options_set_read_cmyk_as_rgb(asRgb.options, 1), SCT_OK);
  ASSERT_EQ(sct_options_set_notes(
                asRgb.options,
                [](void* context, const char*, const char* note) {
                  // The context is the address of the vector given below. A lambda that captures
                  // nothing converts to a plain function pointer, so the vector has to come in
                  // this way; the text is copied into a string of its own.
                  static_cast<std::vector<std::string>*>(context)->push_back(
                      note);
                },
                &notes),
            SCT_OK);
  for (const sct_colour_model model : {SCT_CMYK, SCT_RGB, SCT_GRAY}) {
    SCOPED_TRACE(model);
    // Cleared each round so that the count checked at the end belongs to this model's read alone;
    // the other calls in the loop are not given these options.
    notes.clear();
    Image written{pattern(17, 9, model)};
    ASSERT_EQ(sct_write(written.image, path("in.sct").c_str(), nullptr,
                        nullptr),
              SCT_OK);
    Image read;
    Error error;
    ASSERT_EQ(sct_read(path("in.sct").c_str(), asRgb.options, &read.image,
                       &error.error),
              SCT_OK)
        << error.message();
    // The reference pixels come from the tool: it writes a PPM, which is lossless, and the library
    // reads that back without options.
    const std::string command = std::string(SCT_EXECUTABLE) + " convert -q " +
                                path("in.sct") + " " + path("out.ppm");
    ASSERT_EQ(system(command.c_str()), 0);
    Image converted;
    ASSERT_EQ(sct_read(path("out.ppm").c_str(), nullptr, &converted.image,
                       nullptr),
              SCT_OK);
    // A gray file must come back as gray, so it is compared with what was written and not with the
    // tool's PPM.
    if (model == SCT_GRAY) {
      expectSameSamples(*written.image, *read.image);
    } else {
      EXPECT_EQ(read.image->colour_model, SCT_RGB);
      expectSameSamples(*converted.image, *read.image);
    }
    EXPECT_NEAR(read.image->x_resolution, 300, 0.01);
    // Exactly one note for the converted inks, and none where nothing was converted.
    EXPECT_EQ(notes.size(), model == SCT_CMYK ? 1u : 0u);
  }
  // Inks wanted as RGB stay RGB even where CMYK is kept for TIFF outputs.
  ASSERT_EQ(sct_options_set_keep_cmyk(asRgb.options, 1), SCT_OK);
  // A new CMYK file replaces the gray one that the last round of the loop left in in.sct.
  Image cmyk{pattern(5, 3, SCT_CMYK)};
  ASSERT_EQ(sct_write(cmyk.image, path("in.sct").c_str(), nullptr, nullptr),
            SCT_OK);
  Image read;
  ASSERT_EQ(sct_read(path("in.sct").c_str(), asRgb.options, &read.image,
                     nullptr),
            SCT_OK);
  EXPECT_EQ(read.image->colour_model, SCT_RGB);
  EXPECT_EQ(sct_options_set_read_cmyk_as_rgb(nullptr, 1), SCT_ERROR_ARGUMENT);
}

// Remarks reach the program's sink, failures its error with the message.
TEST_F(LibraryTest, NotesAndErrorsSayWhatAndWhere) {
  Image cmyk{pattern(4, 4, SCT_CMYK)};
  ASSERT_EQ(sct_write(cmyk.image, path("in.sct").c_str(), nullptr, nullptr),
            SCT_OK);
  std::vector<std::string> notes;
  Options options;
  ASSERT_EQ(sct_options_set_notes(
                options.options,
                [](void* context, const char*, const char* note) {
                  static_cast<std::vector<std::string>*>(context)->push_back(
                      note);
                },
                &notes),
            SCT_OK);
  ASSERT_EQ(sct_convert(path("in.sct").c_str(), path("out.png").c_str(),
                        options.options, nullptr),
            SCT_OK);
  // Fatal, because the next check reads notes[0].
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes[0].find("CMYK converted to RGB"), std::string::npos)
      << notes[0];

  struct Case {
    const char* reason;
    std::string input;
    sct_status status;
    const char* message;
  };
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the loop reads it.
  std::ofstream(path("junk.sct")) << "not a picture";
  const Case cases[] = {
      {"a file that is not there", path("absent.sct"), SCT_ERROR_FILE,
       "absent.sct: cannot open"},
      {"a file of no picture", path("junk.sct"), SCT_ERROR_FORMAT,
       "junk.sct: not a"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.reason);
    Error error;
    Image image;
    EXPECT_EQ(sct_read(item.input.c_str(), nullptr, &image.image, &error.error),
              item.status);
    // A failed read leaves the caller's pointer null, so there is no half-made image to free.
    EXPECT_EQ(image.image, nullptr);
    // The status kept in the error object must agree with the one the call returned.
    EXPECT_EQ(sct_error_status(error.error), item.status);
    EXPECT_NE(error.message().find(item.message), std::string::npos)
        << error.message();
  }

  // Inks a format cannot hold become RGB, said in a note: no ink is white.
  Image blank{sct_image_new(3, 2, SCT_CMYK)};
  // These options still feed the same vector, so the note from the conversion above has to go
  // before the write's single note can be counted.
  notes.clear();
  ASSERT_EQ(sct_write(blank.image, path("blank.png").c_str(), options.options,
                      nullptr),
            SCT_OK);
  ASSERT_EQ(notes.size(), 1u);
  Image white;
  ASSERT_EQ(sct_read(path("blank.png").c_str(), nullptr, &white.image,
                     nullptr),
            SCT_OK);
  EXPECT_EQ(white.image->colour_model, SCT_RGB);
  // The samples of the new image were never set, so this also shows that sct_image_new starts with
  // no ink: zero ink in CMYK becomes 255 in RGB.
  EXPECT_EQ(white.image->samples[0], 255);

  // An existing output kept when the options say so.
  Options keep;
  // in.sct has existed since the start of this test, so with replacing turned off the write has to
  // be refused.
  ASSERT_EQ(sct_options_set_replace(keep.options, 0), SCT_OK);
  Error exists;
  EXPECT_EQ(sct_write(cmyk.image, path("in.sct").c_str(), keep.options,
                      &exists.error),
            SCT_ERROR_EXISTS);

  // The caller's mistakes, refused before anything is touched.
  EXPECT_EQ(sct_write(nullptr, path("x.sct").c_str(), nullptr, nullptr),
            SCT_ERROR_ARGUMENT);
  EXPECT_EQ(sct_read(nullptr, nullptr, nullptr, nullptr), SCT_ERROR_ARGUMENT);
  sct_info small;
  // Smaller than the structure itself, which is how a wrong or forgotten size looks to the
  // library.
  small.size = 8;
  EXPECT_EQ(sct_probe(path("in.sct").c_str(), nullptr, &small, nullptr),
            SCT_ERROR_ARGUMENT);
  EXPECT_EQ(sct_options_set_quality(options.options, 0), SCT_ERROR_ARGUMENT);
  EXPECT_EQ(sct_options_set_resolution(options.options, 0, 300),
            SCT_ERROR_ARGUMENT);
  EXPECT_EQ(sct_options_set_compression(options.options, "jpeg2000"),
            SCT_ERROR_ARGUMENT);
  EXPECT_EQ(sct_options_set_name(options.options, std::string(80, 'n').c_str()),
            SCT_ERROR_ARGUMENT);
  // A zero width gives null instead of an empty image, so there is nothing to free.
  EXPECT_EQ(sct_image_new(0, 1, SCT_RGB), nullptr);
  // Compares the version compiled in from the header with the one the linked library reports,
  // which catches a mismatched pair.
  EXPECT_STREQ(sct_version(), SCT_LIBRARY_VERSION);
}

// Gray output and a CMYK profile give the tool's bytes for --gray and
// --cmyk-profile; a write made gray equals the conversion; options that
// contradict each other, and a profile that is not there, are refused.
TEST_F(LibraryTest, GrayAndCmykProfileAsTheToolHasThem) {
  const std::string profile = "/usr/share/color/icc/ghostscript/ps_cmyk.icc";
  // The comparison needs a real CMYK profile, so on a system without this one the whole test is
  // skipped, the refusals at its end included.
  if (!std::filesystem::exists(profile)) GTEST_SKIP() << "no " << profile;
  Image cmyk{pattern(17, 9, SCT_CMYK)};
  ASSERT_EQ(sct_write(cmyk.image, path("in.sct").c_str(), nullptr, nullptr),
            SCT_OK);
  std::filesystem::create_directory(path("library"));
  std::filesystem::create_directory(path("tool"));
  struct Case {
    const char* output;
    bool gray;
    // Null means no profile; the setter takes it and returns SCT_OK, so the loop can call it for
    // each case.
    const char* cmykProfile;
    std::string flags;
  };
  const Case cases[] = {
      {"gray.png", true, nullptr, "--gray"},
      {"gray.sct", true, nullptr, "--gray"},
      {"profiled.png", false, profile.c_str(), "--cmyk-profile " + profile},
      {"profiled-gray.tif", true, profile.c_str(),
       "--gray --cmyk-profile " + profile},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.output);
    // New options for each case, so gray output set for one does not carry over to profiled.png.
    Options options;
    ASSERT_EQ(sct_options_set_gray(options.options, item.gray), SCT_OK);
    ASSERT_EQ(sct_options_set_cmyk_profile(options.options, item.cmykProfile),
              SCT_OK);
    const std::string byLibrary = path("library/") + item.output;
    const std::string byTool = path("tool/") + item.output;
    Error error;
    ASSERT_EQ(sct_convert(path("in.sct").c_str(), byLibrary.c_str(),
                          options.options, &error.error),
              SCT_OK)
        << error.message();
    const std::string command = std::string(SCT_EXECUTABLE) + " convert -q " +
                                item.flags + " " + path("in.sct") + " " +
                                byTool;
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(bytesOf(byLibrary), bytesOf(byTool));
  }

  Options gray;
  ASSERT_EQ(sct_options_set_gray(gray.options, 1), SCT_OK);
  // The same inks are made gray by sct_write here and were made gray by sct_convert in the loop's
  // first case; the two PNG files must hold equal samples. Renaming or dropping the gray.png case
  // breaks this comparison.
  ASSERT_EQ(sct_write(cmyk.image, path("written.png").c_str(), gray.options,
                      nullptr),
            SCT_OK);
  Image written;
  Image converted;
  ASSERT_EQ(sct_read(path("written.png").c_str(), nullptr, &written.image,
                     nullptr),
            SCT_OK);
  ASSERT_EQ(sct_read(path("library/gray.png").c_str(), nullptr,
                     &converted.image, nullptr),
            SCT_OK);
  EXPECT_EQ(written.image->colour_model, SCT_GRAY);
  expectSameSamples(*written.image, *converted.image);

  // The setter accepts RGB although gray is already set; the contradiction is reported only when a
  // conversion uses the options.
  ASSERT_EQ(sct_options_set_rgb(gray.options, 1), SCT_OK);
  Error contradiction;
  EXPECT_EQ(sct_convert(path("in.sct").c_str(), path("x.tif").c_str(),
                        gray.options, &contradiction.error),
            SCT_ERROR_ARGUMENT);
  EXPECT_NE(contradiction.message().find("gray output excludes RGB"),
            std::string::npos)
      << contradiction.message();
  // The refusal comes without leaving an output file behind.
  EXPECT_FALSE(std::filesystem::exists(path("x.tif")));

  Options absent;
  // The setter does not look for the file. The missing profile shows up in the conversion, as a
  // setup error that names it.
  ASSERT_EQ(sct_options_set_cmyk_profile(absent.options,
                                         path("absent.icc").c_str()),
            SCT_OK);
  Error setup;
  EXPECT_EQ(sct_convert(path("in.sct").c_str(), path("x.png").c_str(),
                        absent.options, &setup.error),
            SCT_ERROR_SETUP);
  EXPECT_NE(setup.message().find("absent.icc"), std::string::npos)
      << setup.message();
  EXPECT_EQ(sct_options_set_gray(nullptr, 1), SCT_ERROR_ARGUMENT);
  EXPECT_EQ(sct_options_set_cmyk_profile(nullptr, ""), SCT_ERROR_ARGUMENT);
}

// Two threads, each with images and options of its own, read and write at
// once and get what each alone would.
TEST_F(LibraryTest, TwoThreadsOnObjectsOfTheirOwn) {
  // Runs on both threads. It reports through its own bool, and of the fixture it uses only the
  // static pattern() and path(), which reads folder_ without changing it.
  auto work = [this](int index, bool* good) {
    *good = true;
    for (int round = 0; round < 8 && *good; ++round) {
      // Thread 0 writes CMYK 40 pixels wide to an SCT file, thread 1 RGB 41 pixels wide to a PNG,
      // so data leaking from one to the other would show.
      Image written{pattern(40 + index, 30, index == 0 ? SCT_CMYK : SCT_RGB)};
      Options options;
      // Rounds 0 to 7 use levels 1 to 8, so the settings change while the other thread is working.
      sct_options_set_compression_level(options.options, 1 + round % 9);
      const std::string name =
          path("thread" + std::to_string(index) + (index ? ".png" : ".sct"));
      // Stays null unless the read succeeds. The chain below stops at the first failure, so the
      // image is looked into only after SCT_OK.
      Image read;
      *good = sct_write(written.image, name.c_str(), options.options,
                        nullptr) == SCT_OK &&
              sct_read(name.c_str(), options.options, &read.image, nullptr) ==
                  SCT_OK &&
              read.image->width == written.image->width &&
              memcmp(read.image->samples, written.image->samples,
                     written.image->stride * 30) == 0;
    }
  };
  bool first = false;
  bool second = false;
  std::thread a(work, 0, &first);
  std::thread b(work, 1, &second);
  // The results are read only after both joins, which guarantee that the threads' last writes to
  // them are visible here.
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
}

}  // namespace
