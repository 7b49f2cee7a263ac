// The JPEG reader against damaged files, in process (and so under the
// sanitizers): every truncation and many changed bytes of a baseline and a
// progressive file either read or fail with FileError naming the file;
// nothing crashes, hangs or reads out of bounds.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <fstream>
#include <string>
#include <vector>

#include "errors.h"
#include "jpeg_file.h"

namespace {

std::vector<uint8_t> encode(int components, bool progressive) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = 24;
  info.image_height = 16;
  info.input_components = components;
  info.in_color_space = components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&info);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(24 * static_cast<size_t>(components));
  while (info.next_scanline < info.image_height) {
    for (size_t at = 0; at < row.size(); ++at) {
      row[at] = static_cast<uint8_t>(at * 7 + info.next_scanline * 13);
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<uint8_t> bytes(buffer, buffer + size);
  free(buffer);
  return bytes;
}

class JpegReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Thousands of damaged files are written in turn: in memory where the
    // system has a memory file system, so that the disk sets no pace.
    std::string pattern = access("/dev/shm", W_OK) == 0
                              ? "/dev/shm/sct-jpeg-test-XXXXXX"
                              : "/tmp/sct-jpeg-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    file_ = folder_ + "/damaged.jpg";
  }
  void TearDown() override {
    unlink(file_.c_str());
    rmdir(folder_.c_str());
  }

  // Reads `bytes` as a JPEG; true when it read, false when it was refused
  // with a message naming the file, which `problem` then holds.
  bool readsOrRefuses(const std::vector<uint8_t>& bytes,
                      std::string* problem = nullptr) {
    {
      std::ofstream out(file_, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    try {
      sct::JpegReadOptions options;
      options.keepCmyk = true;
      const sct::Picture picture = sct::readJpeg(file_, options);
      EXPECT_NE(picture.bitmap, nullptr);
      return true;
    } catch (const sct::FileError& error) {
      EXPECT_EQ(error.path(), file_);
      EXPECT_FALSE(error.problem().empty());
      if (problem != nullptr) *problem = error.problem();
      return false;
    }
  }

  std::string folder_;
  std::string file_;
};

TEST_F(JpegReaderTest, DamagedFilesReadOrFailCleanly) {
  for (const bool progressive : {false, true}) {
    for (const int components : {3, 4}) {
      SCOPED_TRACE(std::string(progressive ? "progressive " : "baseline ") +
                   (components == 3 ? "RGB" : "CMYK"));
      const std::vector<uint8_t> good = encode(components, progressive);
      ASSERT_TRUE(readsOrRefuses(good));
      // Every length short of the whole: the end of the file is always
      // noticed, however early it comes.
      for (size_t length = 0; length < good.size(); ++length) {
        EXPECT_FALSE(readsOrRefuses(std::vector<uint8_t>(
            good.begin(), good.begin() + static_cast<long>(length))))
            << "cut to " << length << " bytes";
      }
      // Changed bytes in the markers, the tables and the data.
      for (size_t at = 2; at < good.size(); at += 3) {
        for (const uint8_t value : {0x00, 0xFF, 0x7F}) {
          std::vector<uint8_t> changed = good;
          changed[at] = value;
          readsOrRefuses(changed);
        }
      }
    }
  }
}

// Where a progressive file ends tells what is lost: after a complete scan
// the image is whole but coarse, inside one it is not.
TEST_F(JpegReaderTest, AProgressiveFileCutShortSaysWhereItEnds) {
  const std::vector<uint8_t> good = encode(3, true);
  ASSERT_LT(good.size(), 1000u) << "the lengths below are not grouped";
  std::vector<size_t> scans;  // where each start-of-scan marker is
  for (size_t at = 0; at + 1 < good.size(); ++at) {
    if (good[at] == 0xFF && good[at + 1] == 0xDA) scans.push_back(at);
  }
  ASSERT_GE(scans.size(), 3u);
  const std::pair<size_t, const char*> cases[] = {
      {scans[0] - 10, "before its image data"},
      {scans[2], "after a complete scan"},
      {(scans[1] + scans[2]) / 2, "in its image data"},
  };
  for (const auto& [length, place] : cases) {
    SCOPED_TRACE(length);
    std::string problem;
    EXPECT_FALSE(readsOrRefuses(
        std::vector<uint8_t>(good.begin(),
                             good.begin() + static_cast<long>(length)),
        &problem));
    EXPECT_EQ(problem, "truncated: the file ends after " +
                           std::to_string(length) + " bytes, " + place);
  }
}

}  // namespace
