// `cmake --install` of this build tree into a scratch prefix gives a
// working sct there that finds the installed module by itself, its private
// libraries in lib/sct, and the files the desktop and the shell read: the
// manual, the completions, the image/x-sct type, the thumbnailer and a
// file(1) snippet, each checked by the program that reads it.
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "cli_support.h"

namespace cli_test {
namespace {

class InstallTest : public CliTest {
 protected:
  static void installInto(const std::string& prefix) {
    const RunResult install =
        runProgram(CMAKE_COMMAND_PATH, {"--install", SCT_BUILD_TREE, "--config",
                                        SCT_BUILD_CONFIG, "--prefix", prefix});
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
  }
};

TEST_F(InstallTest, AnInstalledSctFindsItsModuleWithoutOptions) {
  const std::string prefix = path("prefix");
  ASSERT_NO_FATAL_FAILURE(installInto(prefix));
  for (const char* installed :
       {"bin/sct", "lib/libsct.so.1", "lib/libsct.so", "include/sct/sct.h",
        "lib/pkgconfig/sct.pc", "lib/cmake/Sct/SctConfig.cmake",
        "lib/sct/sctfilter.so", "lib/sct/sctformats.so",
        "lib/sct/libsctcommon.so", "lib/sct/libhostkernel.so",
        "lib/sct/libhostcolor.so"}) {
    EXPECT_TRUE(fileExists(prefix + "/" + installed)) << installed;
  }

  const std::string sct = prefix + "/bin/sct";
  const std::string card = path("card.sct");
  const RunResult drawn = runProgram(sct, {"testcard", card});
  ASSERT_EQ(drawn.exitCode, 0) << drawn.err;
  const RunResult info = runProgram(sct, {"info", card});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(info.out.rfind(card + ": 640 x 480, 24 bits per pixel", 0), 0u)
      << info.out;
  const RunResult converted = runProgram(sct, {"convert", "--to", "tif", card});
  EXPECT_EQ(converted.exitCode, 0) << converted.err;

  // The installed files name their neighbours, not this build tree.
  if (access("/usr/bin/readelf", X_OK) == 0) {
    const RunResult runPath = runProgram("/usr/bin/readelf", {"-d", sct});
    EXPECT_NE(runPath.out.find("[$ORIGIN/../lib]"),
              std::string::npos)
        << runPath.out;
    EXPECT_EQ(runPath.out.find(SCT_BUILD_TREE), std::string::npos)
        << runPath.out;
  }
}

bool runnable(const char* program) { return access(program, X_OK) == 0; }

std::string textOf(const std::string& file) {
  std::ifstream stream(file);
  std::stringstream text;
  text << stream.rdbuf();
  return text.str();
}

TEST_F(InstallTest, TheDesktopAndTheShellKnowSct) {
  const std::string prefix = path("prefix");
  ASSERT_NO_FATAL_FAILURE(installInto(prefix));
  const std::string share = prefix + "/share";
  for (const char* installed :
       {"man/man1/sct.1.gz", "bash-completion/completions/sct",
        "zsh/vendor-completions/_sct", "mime/packages/sct.xml",
        "thumbnailers/sct.thumbnailer", "sct/sct.magic", "doc/sct/copyright",
        "doc/sct/changelog.gz"}) {
    EXPECT_TRUE(fileExists(share + "/" + installed)) << installed;
  }
  const std::string sct = prefix + "/bin/sct";
  const std::string card = path("card.sct");
  ASSERT_EQ(runProgram(sct, {"testcard", card}).exitCode, 0);
  const std::string bare = path("card-without-extension");
  std::filesystem::copy_file(card, bare);

  // The manual formats without a warning and has a name line.
  if (runnable("/usr/bin/man")) {
    const RunResult manual = runProgram(
        "/usr/bin/man", {"--warnings", "-l", share + "/man/man1/sct.1.gz"});
    EXPECT_EQ(manual.exitCode, 0);
    EXPECT_EQ(manual.err, "");
  }
  if (runnable("/usr/bin/lexgrog")) {
    const RunResult name =
        runProgram("/usr/bin/lexgrog", {share + "/man/man1/sct.1.gz"});
    EXPECT_NE(name.out.find("sct - inspect and convert SCT"),
              std::string::npos)
        << name.out;
  }

  // Every option each command's help names is completed by both shells.
  const std::string bash = textOf(share + "/bash-completion/completions/sct");
  const std::string zsh = textOf(share + "/zsh/vendor-completions/_sct");
  if (runnable("/bin/bash")) {
    EXPECT_EQ(
        runProgram("/bin/bash",
                   {"-n", share + "/bash-completion/completions/sct"})
            .exitCode,
        0);
  }
  for (const char* command : {"info", "convert", "testcard", "thumbnail"}) {
    const RunResult help = runProgram(sct, {"help", command});
    // Every "--word" that begins a word of the help: after a line's start,
    // a blank, a comma or an opening bracket.
    std::set<std::string> options;
    const std::string& text = help.out;
    for (size_t at = text.find("--"); at != std::string::npos;
         at = text.find("--", at + 2)) {
      if (at > 0 && std::string(" ,([\n").find(text[at - 1]) ==
                        std::string::npos) {
        continue;
      }
      size_t end = at + 2;
      while (end < text.size() &&
             (std::islower(static_cast<unsigned char>(text[end])) ||
              (text[end] == '-' && end > at + 2))) {
        ++end;
      }
      if (end > at + 2) options.insert(text.substr(at, end - at));
    }
    EXPECT_FALSE(options.empty()) << command;
    for (const std::string& name : options) {
      EXPECT_NE(bash.find(name), std::string::npos)
          << command << " " << name << " is not completed by bash";
      EXPECT_NE(zsh.find(name), std::string::npos)
          << command << " " << name << " is not completed by zsh";
    }
  }

  // The image/x-sct type, by the magic and by the name.
  if (runnable("/usr/bin/update-mime-database") && runnable("/usr/bin/gio")) {
    ASSERT_EQ(runProgram("/usr/bin/update-mime-database", {share + "/mime"})
                  .exitCode,
              0);
    for (const std::string& file : {card, bare}) {
      const RunResult type = runProgramWithEnvironment(
          "/usr/bin/gio", {"info", "-a", "standard::content-type", file},
          {"XDG_DATA_DIRS=" + share, "XDG_DATA_HOME=" + path("no-home")});
      EXPECT_NE(type.out.find("standard::content-type: image/x-sct"),
                std::string::npos)
          << file << ": " << type.out << type.err;
    }
  }

  // The thumbnailer's command line, as a file manager fills it in.
  const std::string entry = textOf(share + "/thumbnailers/sct.thumbnailer");
  EXPECT_NE(entry.find("MimeType=image/x-sct;"), std::string::npos);
  EXPECT_NE(entry.find("Exec=sct thumbnail --size %s %i %o"),
            std::string::npos);
  const RunResult thumbnail =
      runProgram(sct, {"thumbnail", "--size", "64", card, path("thumb.png")});
  ASSERT_EQ(thumbnail.exitCode, 0) << thumbnail.err;
  EXPECT_EQ(readPng(path("thumb.png")).image.width, 64);

  if (runnable("/usr/bin/file")) {
    const RunResult kind =
        runProgram("/usr/bin/file", {"-m", share + "/sct/sct.magic", bare});
    EXPECT_NE(kind.out.find("SCT image data, RGB"), std::string::npos)
        << kind.out << kind.err;
  }
}

// PNG, TIFF and JPEG come from a library the tool loads on first use: SCT
// and Netpbm work without it, and the others fail with a message that
// names the file and what is missing.
TEST_F(InstallTest, WithoutTheFormatLibraryOnlyItsFormatsFail) {
  const std::string prefix = path("prefix");
  ASSERT_NO_FATAL_FAILURE(installInto(prefix));
  ASSERT_TRUE(std::filesystem::remove(prefix + "/lib/sct/sctformats.so"));

  const std::string sct = prefix + "/bin/sct";
  const std::string card = path("card.sct");
  ASSERT_EQ(runProgram(sct, {"testcard", card}).exitCode, 0);
  EXPECT_EQ(runProgram(sct, {"info", card}).exitCode, 0);
  const RunResult netpbm = runProgram(sct, {"convert", card, path("card.ppm")});
  EXPECT_EQ(netpbm.exitCode, 0) << netpbm.err;
  const RunResult back =
      runProgram(sct, {"convert", path("card.ppm"), path("back.sct")});
  EXPECT_EQ(back.exitCode, 0) << back.err;
  for (const char* name : {"card.png", "card.tif", "card.jpg"}) {
    SCOPED_TRACE(name);
    const RunResult packed = runProgram(sct, {"convert", card, path(name)});
    EXPECT_EQ(packed.exitCode, 1);
    EXPECT_NE(packed.err.find(path(name) +
                              ": the PNG, TIFF and JPEG support is missing"),
              std::string::npos)
        << packed.err;
    EXPECT_FALSE(fileExists(path(name)));
  }
}

}  // namespace
}  // namespace cli_test
