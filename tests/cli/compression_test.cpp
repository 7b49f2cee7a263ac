// PNG and deflate TIFF written on several threads: images large enough for
// several PNG bands and TIFF strips, written at every thread count, must be
// the same file as the one-thread write, decode through libpng and libtiff
// to the source's pixels, and pass pngcheck and ImageMagick where installed.
#include <dirent.h>
#include <sched.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli_support.h"

namespace cli_test {
namespace {

// Slopes with noise on them, like a scan: 1100 x 700 RGB is about 2.3 MB,
// several 512 KiB bands of PNG rows and about ten 256 KiB TIFF strips; the
// last band and strip are short.
Image scanLike(int channels) {
  Image image;
  image.width = 1100;
  image.height = 700;
  image.channels = channels;
  image.samples.resize(static_cast<size_t>(image.width) * image.height *
                       static_cast<size_t>(channels));
  size_t index = 0;
  for (int32_t row = 0; row < image.height; ++row) {
    for (int32_t column = 0; column < image.width; ++column) {
      for (int channel = 0; channel < channels; ++channel) {
        uint32_t noise = static_cast<uint32_t>(row) * 2654435761u ^
                         static_cast<uint32_t>(column * 40503 + channel);
        noise ^= noise >> 13;
        noise *= 0x5bd1e995u;
        image.samples[index++] = static_cast<uint8_t>(
            (column * (channel + 1) + row * 2) / 5 + (noise >> 28));
      }
    }
  }
  return image;
}

class CompressionTest : public CliTest {
 protected:
  // The scan-like image with `channels`, written to `file` as a binary PPM
  // or PGM.
  static Image writeSource(const std::string& file, int channels) {
    const Image image = scanLike(channels);
    writeBytes(file, netpbmBytes(channels == 3 ? "P6" : "P5", image.width,
                                 image.height, 255, image.samples));
    return image;
  }
};

bool programInstalled(const std::string& program) {
  return access(program.c_str(), X_OK) == 0;
}

struct Output {
  const char* extension;
  int channels;
};
const Output kOutputs[] = {{".png", 3}, {".png", 1}, {".tif", 3}, {".tif", 1}};

Image decode(const std::string& path, const std::string& extension) {
  return extension == ".png" ? readPng(path).image : readTiff(path).image;
}

TEST_F(CompressionTest, EveryThreadCountWritesTheSameFileWithTheSamePixels) {
  for (const Output& output : kOutputs) {
    SCOPED_TRACE(testing::Message()
                 << output.extension << ", " << output.channels << " channels");
    const std::string input = path(output.channels == 3 ? "in.ppm" : "in.pgm");
    const Image source = writeSource(input, output.channels);
    const std::string single = path(std::string("single") + output.extension);
    ASSERT_EQ(runSct({"convert", "-j", "1", input, single}).exitCode, 0);
    expectSameImage(decode(single, output.extension), source);
    const std::vector<uint8_t> expected = readBytes(single);
    for (const char* threads : {"2", "3", "8", "15"}) {
      SCOPED_TRACE(testing::Message() << "-j " << threads);
      const std::string many = path(std::string("many") + output.extension);
      ASSERT_EQ(runSct({"convert", "-j", threads, input, many}).exitCode, 0);
      EXPECT_TRUE(readBytes(many) == expected);
    }
    if (output.extension == std::string(".png") &&
        programInstalled("/usr/bin/pngcheck")) {
      const RunResult check = runProgram("/usr/bin/pngcheck", {single});
      EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    }
  }
}

// The threads a process runs now.
size_t threadsOf(int pid) {
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

TEST_F(CompressionTest, OnOneCoreOneThreadCompresses) {
  // One core of this process's own: the tool started from here inherits
  // the mask, and "one per core" is then one.
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  if (CPU_COUNT(&original) < 2) GTEST_SKIP() << "a single core to begin with";
  writeSource(path("in.ppm"), 3);
  for (const char* extension : {".png", ".tif"}) {
    SCOPED_TRACE(extension);
    int first = 0;
    while (!CPU_ISSET(first, &original)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // Level 9 takes long enough on this image's several bands that
    // workers, were there any, would be seen.
    RunningSct run({"convert", "--compression-level", "9", path("in.ppm"),
                    path(std::string("out") + extension)});
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
    size_t most = 0;
    for (;;) {
      // Ended (and left for run.wait() to collect)?
      siginfo_t ended = {};
      if (waitid(P_PID, static_cast<id_t>(run.pid()), &ended,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == run.pid()) {
        break;
      }
      most = std::max(most, threadsOf(run.pid()));
      usleep(200);
    }
    const RunResult result = run.wait();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(most, 1u) << "threads beside the one that converts";
  }
}

TEST_F(CompressionTest, ImageMagickReadsThePixelsBack) {
  if (!programInstalled("/usr/bin/convert") ||
      runProgram("/usr/bin/convert", {"-version"}).out.find("ImageMagick") ==
          std::string::npos) {
    GTEST_SKIP() << "ImageMagick is not installed";
  }
  const Image source = writeSource(path("in.ppm"), 3);
  for (const char* extension : {".png", ".tif"}) {
    SCOPED_TRACE(extension);
    const std::string packed = path(std::string("out") + extension);
    ASSERT_EQ(runSct({"convert", "-j", "4", path("in.ppm"), packed}).exitCode,
              0);
    ASSERT_EQ(runProgram("/usr/bin/convert",
                         {packed, "-depth", "8", path("magick.ppm")})
                  .exitCode,
              0);
    expectSameImage(readNetpbm(path("magick.ppm")), source);
  }
}

TEST_F(CompressionTest, TheLevelTradesSizeForSpeedAndKeepsThePixels) {
  const Image source = writeSource(path("in.ppm"), 3);
  for (const char* extension : {".png", ".tif"}) {
    SCOPED_TRACE(extension);
    std::vector<size_t> sizes;
    for (const char* level : {"1", "9"}) {
      const std::string packed = path(std::string("level") + level + extension);
      ASSERT_EQ(runSct({"convert", "--compression-level", level, path("in.ppm"),
                        packed})
                    .exitCode,
                0);
      expectSameImage(decode(packed, extension), source);
      sizes.push_back(readBytes(packed).size());
    }
    EXPECT_LT(sizes[1], sizes[0]) << "level 9 packs tighter than level 1";
  }
}

// The first two bytes of a PNG's first IDAT chunk: the zlib header.
std::vector<uint8_t> zlibHeaderOf(const std::vector<uint8_t>& png) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t length = static_cast<size_t>(png[at]) << 24 |
                          static_cast<size_t>(png[at + 1]) << 16 |
                          static_cast<size_t>(png[at + 2]) << 8 | png[at + 3];
    if (memcmp(&png[at + 4], "IDAT", 4) == 0 && length >= 2) {
      return {png[at + 8], png[at + 9]};
    }
    at += 12 + length;
  }
  return {};
}

// Without --compression-level the level is zlib's default, 6; the zlib
// header of a PNG announces the level's class as zlib's own would.
TEST_F(CompressionTest, TheDefaultLevelIsSixAndTheHeaderSaysItsClass) {
  Image small = scanLike(3);
  small.height = 40;
  small.samples.resize(static_cast<size_t>(small.width) * 40 * 3);
  writeBytes(path("in.ppm"),
             netpbmBytes("P6", small.width, 40, 255, small.samples));
  for (const char* extension : {".png", ".tif"}) {
    SCOPED_TRACE(extension);
    const std::string plain = path(std::string("plain") + extension);
    const std::string six = path(std::string("six") + extension);
    ASSERT_EQ(runSct({"convert", path("in.ppm"), plain}).exitCode, 0);
    ASSERT_EQ(runSct({"convert", "--compression-level", "6", path("in.ppm"),
                      six})
                  .exitCode,
              0);
    EXPECT_TRUE(readBytes(plain) == readBytes(six));
  }
  // FLEVEL 0 for the fastest, 1 fast, 2 the default, 3 the tightest.
  const std::pair<const char*, uint8_t> classes[] = {
      {"1", 0x01}, {"2", 0x5E}, {"5", 0x5E}, {"6", 0x9C}, {"7", 0xDA},
      {"9", 0xDA}};
  for (const auto& [level, flags] : classes) {
    SCOPED_TRACE(level);
    ASSERT_EQ(runSct({"convert", "--compression-level", level, path("in.ppm"),
                      path("out.png")})
                  .exitCode,
              0);
    EXPECT_EQ(zlibHeaderOf(readBytes(path("out.png"))),
              std::vector<uint8_t>({0x78, flags}));
  }
}

// A write that fails part-way stops the threads still compressing; the
// failure is reported and no file is left behind.
TEST_F(CompressionTest, AFailedWriteStopsEveryThreadAndLeavesNoFile) {
  const Image source = writeSource(path("in.ppm"), 3);
  for (const char* extension : {".png", ".tif"}) {
    SCOPED_TRACE(extension);
    const std::string packed = path(std::string("out") + extension);
    const RunResult result =
        runSct({"convert", "-j", "8", path("in.ppm"), packed}, 200000);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find(packed), std::string::npos) << result.err;
    EXPECT_EQ(folderEntries(folder()), std::vector<std::string>{"in.ppm"});
  }
}

TEST_F(CompressionTest, TheLevelIsRefusedWhereItMeansNothing) {
  writeBytes(path("in.ppm"),
             netpbmBytes("P6", 2, 2, 255, std::vector<uint8_t>(12, 7)));
  struct Case {
    std::vector<std::string> arguments;
    const char* why;
  };
  const Case cases[] = {
      {{"--compression-level", "0"}, "below the range"},
      {{"--compression-level", "10"}, "above the range"},
      {{"--compression-level", "x"}, "not a number"},
      {{"--compression-level", "5", "--compression", "lzw"}, "LZW TIFF"},
      {{"--compression-level", "5", "--compression", "none"}, "plain TIFF"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.why);
    std::vector<std::string> arguments = {"convert"};
    arguments.insert(arguments.end(), testCase.arguments.begin(),
                     testCase.arguments.end());
    arguments.push_back(path("in.ppm"));
    arguments.push_back(path("out.tif"));
    EXPECT_EQ(runSct(arguments).exitCode, 2);
    EXPECT_FALSE(fileExists(path("out.tif")));
  }
  EXPECT_EQ(runSct({"convert", "--compression-level", "5", path("in.ppm"),
                    path("out.ppm")})
                .exitCode,
            2)
      << "PPM has no compression";
}

}  // namespace
}  // namespace cli_test
