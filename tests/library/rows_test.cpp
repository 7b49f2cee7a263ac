// libsct's calls for images by rows, through its public header alone: a
// file written by rows is the one sct_write makes of the same image, a read
// by rows gives sct_read's rows, a large image goes through holding a few
// rows only, and a write stopped or failed halfway leaves no file.
#include <sct/sct.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytesOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

struct Error {
  sct_error* error = nullptr;
  ~Error() { sct_error_free(error); }
  std::string message() const {
    return error != nullptr ? sct_error_message(error) : "";
  }
};
struct Options {
  sct_options* options = sct_options_new();
  ~Options() { sct_options_free(options); }
};
struct Image {
  sct_image* image = nullptr;
  ~Image() { sct_image_free(image); }
};

// Sample i of row y of the pattern.
uint8_t sampleAt(int32_t y, size_t i) {
  return static_cast<uint8_t>(y * 31 + i * 7 + (y * i) % 13);
}

// The whole image of the pattern, for the file sct_write makes of it.
void fillWithPattern(sct_image* image) {
  for (int32_t y = 0; y < image->height; ++y) {
    for (size_t i = 0; i < image->stride; ++i) {
      image->samples[y * image->stride + i] = sampleAt(y, i);
    }
  }
}

// The writer's callback context: the pattern, rows counted, and a row at
// which to stop (-1: none).
struct Pattern {
  size_t rowBytes = 0;
  int32_t stopAt = -1;
  int32_t asked = 0;
};

int patternRow(void* context, int32_t index, uint8_t* row) {
  auto* pattern = static_cast<Pattern*>(context);
  if (index != pattern->asked) return 1;  // rows come in order, once each
  ++pattern->asked;
  if (index == pattern->stopAt) return 1;
  for (size_t i = 0; i < pattern->rowBytes; ++i) row[i] = sampleAt(index, i);
  return 0;
}

// The reader's callback context: rows kept, or only checked.
struct Rows {
  std::vector<std::vector<uint8_t>> kept;
  size_t rowBytes = 0;
  bool keep = true;
  int32_t told = 0;
  int32_t wrong = 0;  // rows that differ from the pattern
};

int keepRow(void* context, int32_t index, const uint8_t* row) {
  auto* rows = static_cast<Rows*>(context);
  if (index != rows->told++) return 1;
  if (rows->keep) {
    rows->kept.emplace_back(row, row + rows->rowBytes);
  } else {
    for (size_t i = 0; i < rows->rowBytes; ++i) {
      if (row[i] != sampleAt(index, i)) {
        ++rows->wrong;
        break;
      }
    }
  }
  return 0;
}

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = "/tmp/sct-rows-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string path(const std::string& name) const {
    return folder_ + "/" + name;
  }

  std::string folder_;
};

TEST_F(RowsTest, RowsMakeTheFileAWholeImageMakesAndReadBackAsIt) {
  struct Case {
    const char* name;
    sct_colour_model model;
  };
  const Case cases[] = {
      {"gray.sct", SCT_GRAY}, {"rgb.sct", SCT_RGB},   {"cmyk.sct", SCT_CMYK},
      {"cmyk.tif", SCT_CMYK}, {"rgb.tif", SCT_RGB},   {"gray.png", SCT_GRAY},
      {"rgb.png", SCT_RGB},   {"cmyk.png", SCT_CMYK}, {"rgb.jpg", SCT_RGB},
      {"rgb.ppm", SCT_RGB},   {"gray.pgm", SCT_GRAY},
  };
  const int32_t width = 301;
  const int32_t height = 1203;
  Options options;
  ASSERT_EQ(sct_options_set_name(options.options, "rows"), SCT_OK);
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    Pattern pattern;
    pattern.rowBytes = static_cast<size_t>(width) * item.model;
    Error error;
    const std::string byRows = path(std::string("rows-") + item.name);
    ASSERT_EQ(sct_write_rows(byRows.c_str(), width, height, item.model, 300,
                             150, options.options, patternRow, &pattern,
                             &error.error),
              SCT_OK)
        << error.message();
    EXPECT_EQ(pattern.asked, height);

    Image whole{sct_image_new(width, height, item.model)};
    fillWithPattern(whole.image);
    whole.image->x_resolution = 300;
    whole.image->y_resolution = 150;
    const std::string byImage = path(std::string("whole-") + item.name);
    ASSERT_EQ(sct_write(whole.image, byImage.c_str(), options.options,
                        &error.error),
              SCT_OK)
        << error.message();
    EXPECT_TRUE(bytesOf(byRows) == bytesOf(byImage))
        << "the file written by rows differs from the whole image's";

    Image read;
    ASSERT_EQ(sct_read(byRows.c_str(), nullptr, &read.image, &error.error),
              SCT_OK)
        << error.message();
    Rows rows;
    rows.rowBytes = read.image->stride;
    sct_info info = {};
    info.size = sizeof info;
    ASSERT_EQ(sct_read_rows(byRows.c_str(), nullptr, &info, keepRow, &rows,
                            &error.error),
              SCT_OK)
        << error.message();
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, height);
    EXPECT_EQ(info.colour_model, read.image->colour_model);
    EXPECT_NEAR(info.x_resolution, read.image->x_resolution, 0.01);
    ASSERT_EQ(rows.kept.size(), static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y) {
      ASSERT_EQ(0, memcmp(rows.kept[y].data(),
                          read.image->samples + y * read.image->stride,
                          read.image->stride))
          << "row " << y;
    }
  }
}

// Made gray on the way, each row as it comes, the file is the one sct_write
// makes gray of the whole image.
TEST_F(RowsTest, GrayIsMadeOfEachRowAsOfTheWholeImage) {
  struct Case {
    const char* name;
    sct_colour_model model;
  };
  const Case cases[] = {{"rgb.png", SCT_RGB},   {"cmyk.tif", SCT_CMYK},
                        {"rgb.sct", SCT_RGB},   {"cmyk.png", SCT_CMYK},
                        {"cmyk.sct", SCT_CMYK}, {"gray.pgm", SCT_GRAY}};
  const int32_t width = 77;
  const int32_t height = 301;
  Options options;
  ASSERT_EQ(sct_options_set_gray(options.options, 1), SCT_OK);
  ASSERT_EQ(sct_options_set_name(options.options, "rows"), SCT_OK);
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    Pattern pattern;
    pattern.rowBytes = static_cast<size_t>(width) * item.model;
    Error error;
    const std::string byRows = path(std::string("rows-") + item.name);
    ASSERT_EQ(sct_write_rows(byRows.c_str(), width, height, item.model, 0, 0,
                             options.options, patternRow, &pattern,
                             &error.error),
              SCT_OK)
        << error.message();
    Image whole{sct_image_new(width, height, item.model)};
    fillWithPattern(whole.image);
    const std::string byImage = path(std::string("whole-") + item.name);
    ASSERT_EQ(sct_write(whole.image, byImage.c_str(), options.options,
                        &error.error),
              SCT_OK)
        << error.message();
    EXPECT_TRUE(bytesOf(byRows) == bytesOf(byImage))
        << "the file written by rows differs from the whole image's";
    Image read;
    ASSERT_EQ(sct_read(byRows.c_str(), nullptr, &read.image, &error.error),
              SCT_OK)
        << error.message();
    EXPECT_EQ(read.image->colour_model, SCT_GRAY);
  }
}

// The sanitizers' allocators keep freed blocks a while, counted in the
// process's memory, so the bound is only told without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

long peakKilobytes() {
  struct rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST_F(RowsTest, ALargeImageGoesThroughHoldingAFewRows) {
  // 8000 x 8000 gray: 64 MB of samples, written and read back by rows.
  const int32_t side = 8000;
  const long before = peakKilobytes();
  for (const char* name : {"large.sct", "large.png"}) {
    SCOPED_TRACE(name);
    Pattern pattern;
    pattern.rowBytes = side;
    Error error;
    ASSERT_EQ(sct_write_rows(path(name).c_str(), side, side, SCT_GRAY, 0, 0,
                             nullptr, patternRow, &pattern, &error.error),
              SCT_OK)
        << error.message();
    Rows rows;
    rows.rowBytes = side;
    rows.keep = false;
    sct_info info = {};
    info.size = sizeof info;
    ASSERT_EQ(sct_read_rows(path(name).c_str(), nullptr, &info, keepRow,
                            &rows, &error.error),
              SCT_OK)
        << error.message();
    EXPECT_EQ(rows.told, side);
    EXPECT_EQ(rows.wrong, 0);
  }
  // The picture is 62,500 KiB; a few rows and the PNG compressor's bands
  // are a small part of it.
  if (!kSanitized) {
    EXPECT_LT(peakKilobytes() - before, 62500 / 2);
  }
}

TEST_F(RowsTest, AWriteStoppedOrFailedHalfwayLeavesNoFile) {
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  for (const char* name : {"out.sct", "out.png", "out.tif", "out.jpg",
                           "out.ppm"}) {
    SCOPED_TRACE(name);
    const std::string fresh = path(std::string("fresh-") + name);
    const std::string kept = path(std::string("kept-") + name);
    {
      std::ofstream file(kept, std::ios::binary);
      file.write(reinterpret_cast<const char*>(old.data()), old.size());
    }
    for (const std::string& output : {fresh, kept}) {
      Pattern pattern;
      pattern.rowBytes = 3 * 200;
      pattern.stopAt = 150;
      Error error;
      EXPECT_EQ(sct_write_rows(output.c_str(), 200, 400, SCT_RGB, 0, 0,
                               nullptr, patternRow, &pattern, &error.error),
                SCT_ERROR_ARGUMENT);
      EXPECT_NE(error.message().find("stopped"), std::string::npos)
          << error.message();
    }
    EXPECT_FALSE(std::filesystem::exists(fresh));
    EXPECT_TRUE(bytesOf(kept) == old);
  }

  // A PNG cut short fails its read by rows, naming the file; its chunks
  // tell so before any row is decoded.
  Pattern pattern;
  pattern.rowBytes = 3 * 200;
  Error error;
  ASSERT_EQ(sct_write_rows(path("whole.png").c_str(), 200, 400, SCT_RGB, 0, 0,
                           nullptr, patternRow, &pattern, &error.error),
            SCT_OK);
  std::vector<uint8_t> bytes = bytesOf(path("whole.png"));
  bytes.resize(bytes.size() / 2);
  {
    std::ofstream file(path("cut.png"), std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  Rows rows;
  rows.rowBytes = 3 * 200;
  rows.keep = false;
  sct_info info = {};
  info.size = sizeof info;
  EXPECT_EQ(sct_read_rows(path("cut.png").c_str(), nullptr, &info, keepRow,
                          &rows, &error.error),
            SCT_ERROR_FORMAT);
  EXPECT_EQ(error.message().rfind(path("cut.png") + ": truncated", 0), 0u)
      << error.message();
  EXPECT_EQ(rows.told, 0);
}

}  // namespace
