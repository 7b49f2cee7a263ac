// Outputs take their destination's place only when complete: a failing
// write, a failing rename and a full file system leave an existing file as
// it was; a symbolic link stays and its target is replaced with its
// permission bits; a signal or a kill in the middle of a conversion or a
// batch leaves no temporary file. And inputs whose headers claim more than
// their files hold are refused without taking that memory.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "testhost/sct_builder.h"

namespace {

using namespace cli_test;
using testhost::SctBuilder;

class OutputTest : public CliTest {};

const char* const kOutputExtensions[] = {".sct", ".png", ".tif",
                                         ".ppm", ".pgm", ".pnm"};

// A gray SCT of noise, which no writer can pack much.
std::vector<uint8_t> noiseSct(int32_t width, int32_t height) {
  return SctBuilder(1, height, width)
      .samples([](int32_t row, int, int32_t column) {
        uint32_t mixed = static_cast<uint32_t>(row) * 2654435761u ^
                         static_cast<uint32_t>(column) * 40503u;
        mixed ^= mixed >> 13;
        mixed *= 0x5bd1e995u;
        mixed ^= mixed >> 15;
        return static_cast<uint8_t>(mixed);
      })
      .bytes();
}

const std::vector<uint8_t> kOldContents = [] {
  const std::string text = "the file that was there before\n";
  return std::vector<uint8_t>(text.begin(), text.end());
}();

// The environment that preloads the test library into bin/sct, with
// `setting` ("SCT_TEST_FAULTS=rename") for it.
std::vector<std::string> preloadEnvironment(const std::string& setting) {
  const char* sanitizer = getenv("ASAN_OPTIONS");
  // A preloaded library comes before the sanitizer's runtime, which it
  // would otherwise refuse.
  return {std::string("LD_PRELOAD=") + FAULT_LIBRARY_PATH, setting,
          std::string("ASAN_OPTIONS=") +
              (sanitizer != nullptr ? std::string(sanitizer) + ":" : "") +
              "verify_asan_link_order=0"};
}

// The environment that makes bin/sct's calls named in `faults` fail.
std::vector<std::string> faultEnvironment(const std::string& faults) {
  return preloadEnvironment("SCT_TEST_FAULTS=" + faults);
}

TEST_F(OutputTest, AFailedWriteOrRenameLeavesTheOldFileAlone) {
  writeBytes(path("in.sct"), noiseSct(128, 128));
  struct Fault {
    const char* why;
    uint64_t fileSizeLimit;  // no file may grow beyond this when not 0
    const char* faults;      // for the preloaded library
    const char* problem;     // in the message, when it is always the same
  };
  const std::string notInPlace =
      "cannot put the new file in place: Input/output error";
  const Fault faults[] = {
      {"a write fails: files may not grow past 1 KB", 1024, "", nullptr},
      {"no unnamed files here, and a write fails", 1024, "tmpfile", nullptr},
      {"the rename over the old file fails", 0, "rename", notInPlace.c_str()},
      {"the unnamed file cannot be given a name", 0, "link",
       notInPlace.c_str()},
      {"no unnamed files here, and the rename fails", 0, "tmpfile,rename",
       notInPlace.c_str()},
  };
  for (const char* extension : kOutputExtensions) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(std::string(extension) + ": " + fault.why);
      const std::string out = path(std::string("out") + extension);
      writeBytes(out, kOldContents);
      const std::vector<std::string> arguments = {"convert", path("in.sct"),
                                                  out};
      const RunResult result = runSctWithEnvironment(
          arguments, faultEnvironment(fault.faults), fault.fileSizeLimit);
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.err.rfind("sct: " + out + ": ", 0), 0u) << result.err;
      if (fault.problem != nullptr) {
        EXPECT_NE(result.err.find(fault.problem), std::string::npos)
            << result.err;
      }
      // The system's reason, not only the library's "Write Error".
      if (fault.fileSizeLimit != 0 && std::string(extension) != ".sct") {
        EXPECT_NE(result.err.find("File too large"), std::string::npos)
            << result.err;
      }
      EXPECT_EQ(readBytes(out), kOldContents);
      EXPECT_EQ(folderEntries(folder()),
                std::vector<std::string>(
                    {"in.sct", std::string("out") + extension}));
      unlink(out.c_str());
    }
  }
}

TEST_F(OutputTest, WithoutUnnamedFilesAHiddenNameServesAndGoes) {
  writeBytes(path("in.sct"), noiseSct(16, 8));
  for (const char* extension : kOutputExtensions) {
    SCOPED_TRACE(extension);
    const std::string out = path(std::string("out") + extension);
    ASSERT_EQ(runSct({"convert", path("in.sct"), path("plain.ppm")}).exitCode,
              0);
    writeBytes(out, kOldContents);
    const RunResult result = runSctWithEnvironment(
        {"convert", path("in.sct"), out}, faultEnvironment("tmpfile"));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(readBytes(out), kOldContents);
    // The new file reads back as the picture.
    ASSERT_EQ(runSct({"convert", out, path("back.ppm")}).exitCode, 0);
    EXPECT_EQ(readBytes(path("back.ppm")), readBytes(path("plain.ppm")));
    EXPECT_EQ(folderEntries(folder()),
              std::vector<std::string>({"back.ppm", "in.sct",
                                        std::string("out") + extension,
                                        "plain.ppm"}));
    unlink(out.c_str());
  }
}

// What reaches the disk, in order, as the preloaded library sees the
// calls: a file that replaces another is flushed before its rename and the
// folder after it; a new file is not flushed at all, as a crash loses only
// what can be made again.
TEST_F(OutputTest, AReplacementIsFlushedBeforeItsRenameAndANewFileIsNot) {
  writeBytes(path("in.sct"), noiseSct(16, 8));
  struct Way {
    const char* faults;
    bool existing;
    std::vector<std::string> calls;
  };
  const Way ways[] = {
      {"", true, {"fsync file", "link", "rename", "fsync folder"}},
      {"", false, {"link"}},
      {"tmpfile", true, {"fsync file", "rename", "fsync folder"}},
      {"tmpfile", false, {"rename"}},
      // A file appears at the destination before the new one is linked
      // there: it is replaced like any existing file.
      {"appear", false,
       {"link", "fsync file", "link", "rename", "fsync folder"}},
  };
  const std::string trace = path("trace");
  for (const char* extension : kOutputExtensions) {
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(extension) + ", " + way.faults +
                   (way.existing ? ", replacing a file" : ", a new file"));
      const std::string out = path(std::string("out") + extension);
      if (way.existing) writeBytes(out, kOldContents);
      std::vector<std::string> environment = faultEnvironment(way.faults);
      environment.push_back("SCT_TEST_TRACE=" + trace);
      const RunResult result =
          runSctWithEnvironment({"convert", path("in.sct"), out}, environment);
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_NE(readBytes(out), kOldContents);
      const std::vector<uint8_t> calls = readBytes(trace);
      EXPECT_EQ(lines(std::string(calls.begin(), calls.end())), way.calls);
      unlink(trace.c_str());
      unlink(out.c_str());
    }
  }
}

// With --no-clobber a file that appears at the destination while the
// output is made is kept: the move that puts the new file in place refuses
// to replace one, in both ways of making it.
TEST_F(OutputTest, NoClobberKeepsAFileThatAppearsMeanwhile) {
  writeBytes(path("in.sct"), noiseSct(16, 8));
  for (const char* faults : {"appear", "appear,tmpfile"}) {
    SCOPED_TRACE(faults);
    const std::string out = path("out.png");
    const RunResult result = runSctWithEnvironment(
        {"convert", "--no-clobber", path("in.sct"), out},
        faultEnvironment(faults));
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err,
              "sct: " + out + ": exists; not overwritten (--no-clobber)\n");
    EXPECT_TRUE(readBytes(out).empty()) << "the other process's file";
    EXPECT_EQ(folderEntries(folder()),
              std::vector<std::string>({"in.sct", "out.png"}));
    unlink(out.c_str());
  }
}

// A hidden name already taken, as by another process's file, is passed
// over for the next; the file that holds it is left alone.
TEST_F(OutputTest, ATakenHiddenNameIsPassedOver) {
  writeBytes(path("in.sct"), noiseSct(16, 8));
  ASSERT_EQ(runSct({"convert", path("in.sct"), path("plain.ppm")}).exitCode, 0);
  for (const char* faults : {"taken", "taken,tmpfile"}) {
    for (const char* extension : kOutputExtensions) {
      SCOPED_TRACE(std::string(extension) + ", " + faults);
      const std::string name = std::string("out") + extension;
      const std::string out = path(name);
      writeBytes(out, kOldContents);
      const RunResult result = runSctWithEnvironment(
          {"convert", path("in.sct"), out}, faultEnvironment(faults));
      EXPECT_EQ(result.exitCode, 0) << result.err;
      ASSERT_EQ(runSct({"convert", out, path("back.ppm")}).exitCode, 0);
      EXPECT_EQ(readBytes(path("back.ppm")), readBytes(path("plain.ppm")));
      std::vector<std::string> squatters;
      for (const std::string& entry : folderEntries(folder())) {
        if (entry.rfind("." + name + ".part-", 0) == 0) {
          EXPECT_TRUE(readBytes(path(entry)).empty()) << entry;
          squatters.push_back(entry);
          unlink(path(entry).c_str());
        }
      }
      EXPECT_EQ(squatters.size(), 2u);
      unlink(out.c_str());
    }
  }
}

// Where the temporary folder has no unnamed files, the copy of standard
// input is a named file there, removed as soon as it is open.
TEST_F(OutputTest, TheNamedCopyOfStandardInputIsRemovedAtOnce) {
  writeBytes(path("in.sct"), noiseSct(16, 8));
  const std::string scratch = path("scratch");
  ASSERT_EQ(mkdir(scratch.c_str(), 0700), 0);
  std::vector<std::string> arguments = {
      "-c", "exec \"$0\" \"$@\" < '" + path("in.sct") + "'", "/usr/bin/env",
      "TMPDIR=" + scratch};
  for (const std::string& setting : faultEnvironment("tmpfile")) {
    arguments.push_back(setting);
  }
  arguments.insert(arguments.end(),
                   {SCT_EXECUTABLE, "convert", "-", path("out.png")});
  const RunResult result = runProgram("/bin/sh", arguments);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(fileExists(path("out.png")));
  EXPECT_EQ(folderEntries(scratch), std::vector<std::string>{});
}

TEST_F(OutputTest, AFullFileSystemLeavesTheOldFileAlone) {
  writeBytes(path("in.sct"), noiseSct(256, 256));
  const std::string disk = path("disk");
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  // A mount namespace of the test's own: the mount ends with the process
  // however the test ends.
  if (unshare(CLONE_NEWNS) != 0 ||
      mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << strerror(errno)
                 << "): that needs root, or a user allowed to mount";
  }
  for (const char* extension : kOutputExtensions) {
    SCOPED_TRACE(extension);
    const std::string name = std::string("out") + extension;
    const std::string out = disk + "/" + name;
    writeBytes(out, kOldContents);
    // About 28 KB stay free, less than any of the outputs needs.
    writeBytes(disk + "/filler", std::vector<uint8_t>(32 << 10, 1));
    const RunResult result = runSct({"convert", path("in.sct"), out});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.rfind("sct: " + out + ": ", 0), 0u) << result.err;
    EXPECT_EQ(readBytes(out), kOldContents);
    EXPECT_EQ(folderEntries(disk), std::vector<std::string>({"filler", name}));
    unlink(out.c_str());
    unlink((disk + "/filler").c_str());
  }
  EXPECT_EQ(umount2(disk.c_str(), MNT_DETACH), 0) << strerror(errno);
}

TEST_F(OutputTest, ALinkStaysAndItsTargetIsReplacedWithItsPermissions) {
  writeBytes(path("in.sct"), noiseSct(16, 8));
  ASSERT_EQ(mkdir(path("real").c_str(), 0755), 0);
  std::vector<std::string> targets;
  for (const char* extension : kOutputExtensions) {
    SCOPED_TRACE(extension);
    const std::string relative = std::string("real/target") + extension;
    const std::string link = path(std::string("link") + extension);
    writeBytes(path(relative), kOldContents);
    ASSERT_EQ(chmod(path(relative).c_str(), 0640), 0);
    ASSERT_EQ(symlink(relative.c_str(), link.c_str()), 0);

    const RunResult result = runSct({"convert", path("in.sct"), link});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    struct stat status;
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), relative);
    ASSERT_EQ(stat(path(relative).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_NE(readBytes(path(relative)), kOldContents);
    targets.push_back(std::string("target") + extension);
  }
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(folderEntries(path("real")), targets);

  // A link to a link: the last one's target is replaced.
  ASSERT_EQ(symlink("link.png", path("chain.png").c_str()), 0);
  ASSERT_EQ(runSct({"convert", path("in.sct"), path("chain.png")}).exitCode, 0);
  struct stat status;
  ASSERT_EQ(lstat(path("chain.png").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(lstat(path("link.png").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(readPng(path("real/target.png")).image.width, 16);

  // A link to nothing yet: the file it names is made.
  ASSERT_EQ(symlink("real/new.png", path("dangling.png").c_str()), 0);
  EXPECT_EQ(runSct({"convert", path("in.sct"), path("dangling.png")}).exitCode,
            0);
  EXPECT_TRUE(fileExists(path("real/new.png")));
}

// Waits until the running tool writes an output in `folder`: a file that
// has no name there yet, or a hidden temporary one. False when the tool
// ended first.
bool outputUnderWay(const RunningSct& run, const std::string& folder) {
  for (;;) {
    const std::vector<std::string> files = openFilesOf(run.pid());
    // A process that has ended holds no files, not even its streams.
    if (files.empty()) return false;
    for (const std::string& file : files) {
      if (file.rfind(folder + "/", 0) == 0 &&
          (file.find("(deleted)") != std::string::npos ||
           file.find(".part-") != std::string::npos)) {
        return true;
      }
    }
    usleep(1000);
  }
}

TEST_F(OutputTest, ASignalInTheMiddleOfAConversionLeavesNothingBehind) {
  // Large enough that compressing it takes a while.
  writeBytes(path("in.sct"), noiseSct(3000, 3000));
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  const char* const ways[] = {"", "tmpfile"};  // unnamed, hidden name
  for (const char* way : ways) {
    for (const int signal : signals) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (*way ? ", hidden" : ""));
      writeBytes(path("out.png"), kOldContents);
      RunningSct run({"convert", path("in.sct"), path("out.png")},
                     *way ? faultEnvironment(way)
                          : std::vector<std::string>());
      ASSERT_TRUE(outputUnderWay(run, folder()));
      ASSERT_EQ(kill(run.pid(), signal), 0);
      const RunResult result = run.wait();
      EXPECT_EQ(result.exitCode, 128 + signal);
      EXPECT_EQ(result.err, "sct: interrupted\n");
      EXPECT_EQ(readBytes(path("out.png")), kOldContents);
      EXPECT_EQ(folderEntries(folder()),
                std::vector<std::string>({"in.sct", "out.png"}));
    }
  }
}

TEST_F(OutputTest, ASignalWhileWritingToStandardOutputLeavesNoScratchFolder) {
  writeBytes(path("in.sct"), noiseSct(3000, 3000));
  const std::string scratch = path("scratch");
  ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
  RunningSct run({"convert", path("in.sct"), "png:-"}, {"TMPDIR=" + scratch});
  ASSERT_TRUE(outputUnderWay(run, scratch));
  ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
  const RunResult result = run.wait();
  EXPECT_EQ(result.exitCode, 128 + SIGTERM);
  EXPECT_TRUE(folderEntries(scratch).empty());
}

TEST_F(OutputTest, ASignalOnceTheNewFileIsMadeLeavesNothingInEveryFormat) {
  writeBytes(path("in.sct"), noiseSct(64, 64));
  struct Way {
    const char* faults;
    int signal;
  };
  // A kill leaves nothing only where the new file has no name: a hidden
  // one has no process left to remove it.
  const Way ways[] = {{"pause", SIGINT},
                      {"pause,tmpfile", SIGINT},
                      {"pause", SIGKILL}};
  for (const char* extension : kOutputExtensions) {
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(extension) + ", " + way.faults + ", " +
                   strsignal(way.signal));
      const std::string name = std::string("out") + extension;
      writeBytes(path(name), kOldContents);
      RunningSct run({"convert", path("in.sct"), path(name)},
                     faultEnvironment(way.faults));
      ASSERT_TRUE(outputUnderWay(run, folder()));
      ASSERT_EQ(kill(run.pid(), way.signal), 0);
      const RunResult result = run.wait();
      EXPECT_EQ(result.exitCode, 128 + way.signal);
      if (way.signal != SIGKILL) {
        // After any note about the picture.
        const std::string said = "sct: interrupted\n";
        EXPECT_EQ(result.err.substr(result.err.size() -
                                    std::min(result.err.size(), said.size())),
                  said);
      }
      EXPECT_EQ(readBytes(path(name)), kOldContents);
      EXPECT_EQ(folderEntries(folder()),
                std::vector<std::string>({"in.sct", name}));
      unlink(path(name).c_str());
    }
  }
}

// Stops a batch of 16 conversions in the middle with `signal`, once at
// least one output is complete and another under way; then every output
// there is complete, and a run with --no-clobber makes the rest.
void interruptBatch(const std::string& folder, int signal) {
  const std::string in = folder + "/in";
  const std::string out = folder + "/out";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  const std::vector<uint8_t> picture = noiseSct(1200, 1200);
  std::vector<std::string> arguments = {"convert", "--to",  "png", "--out-dir",
                                        out,       "-j",    "2"};
  std::vector<std::string> expected;
  for (int index = 0; index < 16; ++index) {
    const std::string name = "f" + std::to_string(index + 10);
    writeBytes(in + "/" + name + ".sct", picture);
    arguments.push_back(in + "/" + name + ".sct");
    expected.push_back(name + ".png");
  }
  ASSERT_EQ(runSct({"convert", in + "/f10.sct", folder + "/whole.png"})
                .exitCode,
            0);
  const std::vector<uint8_t> whole = readBytes(folder + "/whole.png");

  RunningSct run(arguments);
  for (;;) {
    ASSERT_TRUE(outputUnderWay(run, out));
    if (!folderEntries(out).empty()) break;
  }
  ASSERT_EQ(kill(run.pid(), signal), 0);
  const RunResult result = run.wait();
  EXPECT_EQ(result.exitCode, 128 + signal);
  const std::vector<std::string> made = folderEntries(out);
  EXPECT_GE(made.size(), 1u);
  EXPECT_LT(made.size(), 16u);
  for (const std::string& name : made) {
    EXPECT_EQ(readBytes(out + "/" + name), whole) << name << " is not whole";
  }
  if (signal != SIGKILL) {
    const std::vector<std::string> said = lines(result.err);
    ASSERT_FALSE(said.empty());
    int converted = -1;
    int failed = -1;
    int notStarted = -1;
    char rest = 0;
    ASSERT_EQ(sscanf(said.back().c_str(),
                     "sct: interrupted: %d converted, %d failed, %d not "
                     "starte%c",
                     &converted, &failed, &notStarted, &rest),
              4)
        << result.err;
    EXPECT_EQ(said.back().back(), 'd');
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(converted + notStarted, 16);
    EXPECT_GE(static_cast<int>(made.size()), converted);
  }

  arguments.insert(arguments.begin() + 1, "--no-clobber");
  const RunResult again = runSct(arguments);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(folderEntries(out), expected);
  for (const std::string& name : expected) {
    EXPECT_EQ(readBytes(out + "/" + name), whole) << name << " is not whole";
  }
}

TEST_F(OutputTest, AnInterruptedBatchSaysHowFarItCame) {
  interruptBatch(folder(), SIGINT);
}

TEST_F(OutputTest, AKilledBatchLeavesOnlyWholeOutputs) {
  interruptBatch(folder(), SIGKILL);
}

// ---------------------------------------------------------------------------
// Headers that claim more than their files hold.

void appendBigEndian(std::vector<uint8_t>* bytes, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    bytes->push_back(static_cast<uint8_t>(value >> shift));
  }
}

void appendPngChunk(std::vector<uint8_t>* png, const char* type,
                    const std::vector<uint8_t>& data) {
  appendBigEndian(png, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png->insert(png->end(), body.begin(), body.end());
  appendBigEndian(png, static_cast<uint32_t>(crc32(0, body.data(),
                                                   static_cast<uInt>(
                                                       body.size()))));
}

// About 1 KB: an RGB PNG of `width` x `height` whose image data is 1000
// deflated zero bytes.
std::vector<uint8_t> claimingPng(uint32_t width, uint32_t height) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  appendBigEndian(&header, width);
  appendBigEndian(&header, height);
  header.insert(header.end(), {8, 2, 0, 0, 0});
  appendPngChunk(&png, "IHDR", header);
  // Incompressible bytes, so that the file is about 1 KB.
  std::vector<uint8_t> raw(1000);
  for (size_t index = 0; index < raw.size(); ++index) {
    raw[index] = static_cast<uint8_t>(index * 7919 >> 3);
  }
  std::vector<uint8_t> deflated(compressBound(1000));
  uLongf size = deflated.size();
  compress(deflated.data(), &size, raw.data(), raw.size());
  deflated.resize(size);
  appendPngChunk(&png, "IDAT", deflated);
  appendPngChunk(&png, "IEND", {});
  return png;
}

void appendLittleEndian(std::vector<uint8_t>* bytes, uint32_t value,
                        int count) {
  for (int index = 0; index < count; ++index) {
    bytes->push_back(static_cast<uint8_t>(value >> (8 * index)));
  }
}

// About 1 KB: a one-strip gray TIFF of `width` x `height` whose strip is
// 1000 bytes, or with `tileLength` one tile 16 pixels wide of that many
// rows.
std::vector<uint8_t> claimingTiff(uint32_t width, uint32_t height,
                                  uint16_t compression,
                                  uint32_t tileLength = 0) {
  std::vector<uint8_t> tiff = {'I', 'I', 42, 0};
  const uint32_t stripBytes = 1000;
  appendLittleEndian(&tiff, 8 + stripBytes, 4);  // the directory's offset
  tiff.resize(8 + stripBytes, 0x55);
  struct Entry {
    uint16_t tag;
    uint16_t type;  // 3 SHORT, 4 LONG
    uint32_t value;
  };
  std::vector<Entry> entries = {{256, 4, width},
                                {257, 4, height},
                                {258, 3, 8},
                                {259, 3, compression},
                                {262, 3, 1}};
  if (tileLength == 0) {
    entries.insert(entries.end(), {{273, 4, 8},
                                   {277, 3, 1},
                                   {278, 4, height},
                                   {279, 4, stripBytes}});
  } else {
    entries.insert(entries.end(), {{277, 3, 1},
                                   {322, 4, 16},
                                   {323, 4, tileLength},
                                   {324, 4, 8},
                                   {325, 4, stripBytes}});
  }
  appendLittleEndian(&tiff, static_cast<uint32_t>(entries.size()), 2);
  for (const Entry& entry : entries) {
    appendLittleEndian(&tiff, entry.tag, 2);
    appendLittleEndian(&tiff, entry.type, 2);
    appendLittleEndian(&tiff, 1, 4);
    appendLittleEndian(&tiff, entry.value, entry.type == 3 ? 2 : 4);
    if (entry.type == 3) appendLittleEndian(&tiff, 0, 2);
  }
  appendLittleEndian(&tiff, 0, 4);  // no next directory
  return tiff;
}

std::vector<uint8_t> text(const std::string& characters) {
  return std::vector<uint8_t>(characters.begin(), characters.end());
}

TEST_F(OutputTest, AClaimBeyondTheFileIsRefusedWithoutTakingItsMemory) {
  struct Hostile {
    const char* why;
    const char* name;
    std::vector<uint8_t> bytes;
    const char* problem;
  };
  const uint32_t largest = 0x7FFFFFFF;
  const Hostile cases[] = {
      {"21 bytes of PGM claiming 700 million 2-byte samples", "wide.pgm",
       text("P5 700000000 1 65535\n"), "truncated: the header claims"},
      {"a 2-byte PGM at the largest width and height", "huge.pgm",
       text("P5 2147483647 2147483647 65535\n"),
       "truncated: the header claims"},
      {"19 bytes of PPM", "wide.ppm", text("P6 700000000 1 255\n"),
       "truncated: the header claims"},
      {"a plain PPM", "plain.ppm", text("P3 700000000 1 255\n1 2 3\n"),
       "truncated: the header claims"},
      {"1 KB of PNG claiming 2^31 - 1 squared", "huge.png",
       claimingPng(largest, largest), "corrupt PNG: it claims"},
      {"1 KB of PNG claiming 100000 squared", "big.png",
       claimingPng(100000, 100000), "corrupt PNG: it claims"},
      {"1 KB of deflated TIFF claiming 2^31 - 1 squared", "huge.tif",
       claimingTiff(largest, largest, 8), "corrupt TIFF: it claims"},
      {"1 KB of deflated TIFF claiming 100000 squared", "big.tif",
       claimingTiff(100000, 100000, 8), "corrupt TIFF: it claims"},
      {"1 KB of uncompressed TIFF claiming 10000 squared", "plain.tif",
       claimingTiff(10000, 10000, 1), "corrupt TIFF: it claims"},
      {"a small deflated TIFF in one tile of 16 x 2^31 - 16 rows", "tall.tif",
       claimingTiff(16, 16, 8, 0x7FFFFFF0), "corrupt TIFF: it claims tiles"},
  };
  for (const Hostile& hostile : cases) {
    SCOPED_TRACE(hostile.why);
    writeBytes(path(hostile.name), hostile.bytes);
    const RunResult result = runSctWithEnvironment(
        {"convert", path(hostile.name), path("out.sct")},
        preloadEnvironment("SCT_TEST_PEAK_FILE=" + path("peak")));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.rfind(
                  "sct: " + path(hostile.name) + ": " + hostile.problem, 0),
              0u)
        << result.err;
    // The claims run to gigabytes; the tool itself, sanitizers and all,
    // needs a few dozen megabytes.
    const std::vector<uint8_t> peak = readBytes(path("peak"));
    ASSERT_FALSE(peak.empty()) << "the tool did not report its memory";
    const long kilobytes = std::stol(std::string(peak.begin(), peak.end()));
    EXPECT_GT(kilobytes, 0);
    EXPECT_LT(kilobytes, 160 * 1024);
    EXPECT_FALSE(fileExists(path("out.sct")));
    unlink(path("peak").c_str());
  }
}

// libpng's writer stops at 1,000,000 pixels a side unless told otherwise;
// PNG itself, and the tool, go to 2^31 - 1.
TEST_F(OutputTest, APngWiderThanAMillionPixelsIsWritten) {
  const int32_t width = 1000001;
  std::vector<uint8_t> row(static_cast<size_t>(width));
  for (size_t column = 0; column < row.size(); ++column) {
    row[column] = static_cast<uint8_t>(column * 13);
  }
  writeBytes(path("wide.pgm"), netpbmBytes("P5", width, 1, 255, row));
  const RunResult result =
      runSct({"convert", path("wide.pgm"), path("wide.png")});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  // The tests' own reader keeps libpng's default limit: the header's width
  // is read as bytes, the pixels back through the tool.
  const std::vector<uint8_t> png = readBytes(path("wide.png"));
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(uint32_t{png[16]} << 24 | uint32_t{png[17]} << 16 |
                uint32_t{png[18]} << 8 | png[19],
            static_cast<uint32_t>(width));
  ASSERT_EQ(runSct({"convert", path("wide.png"), path("back.pgm")}).exitCode,
            0);
  expectSameImage(readNetpbm(path("back.pgm")), makeImage(width, 1, 1, row));
}

}  // namespace
