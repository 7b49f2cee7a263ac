// Conversion benchmarks of the sct tool, each process timed whole (start-up
// counted) beside a plain C program doing the same work (plain_convert) and,
// when it is installed, ImageMagick's convert.
//
//   sct_convert_bench [--repetitions N] [--quick] DATA_DIR
//
// In the same run, each side in turn so that all see the same machine:
// - uncompressed conversions (SCT to and from PPM, PGM and uncompressed
//   TIFF; gray, RGB and CMYK) at 24 and 1 megapixels: sct / plain;
// - PNG and deflate TIFF of the 24-megapixel RGB image on every core:
//   ImageMagick / sct, the output sizes, and the decoded pixels compared
//   with the source;
// - a batch of 1-megapixel files at 1, 2, 4, 8 and every core;
// - sct info on a small and a large file.
// --quick takes 1 and 2 megapixels and fewer repetitions, for a smoke run.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.h"

extern char** environ;

namespace {

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using bench::Timings;
using Clock = std::chrono::steady_clock;
using Command = std::vector<std::string>;

// Runs the command with its output thrown away; returns its exit status.
int run(const Command& command) {
  std::vector<char*> argv;
  for (const std::string& word : command) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void mustRun(const Command& command) {
  if (run(command) != 0) {
    std::string text;
    for (const std::string& word : command) text += word + " ";
    throw Failure("failed: " + text);
  }
}

double timeCommand(const Command& command) {
  const Clock::time_point start = Clock::now();
  if (run(command) != 0) {
    std::string text;
    for (const std::string& word : command) text += word + " ";
    throw Failure("failed: " + text);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every side once to warm the cache, then in turns.
std::vector<Timings> timeInTurns(int repetitions,
                                 const std::vector<Command>& sides) {
  for (const Command& side : sides) timeCommand(side);
  return bench::timeInTurns(repetitions, sides, timeCommand);
}

int64_t fileSize(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

bool exists(const std::string& path) { return fileSize(path) >= 0; }

std::vector<char> contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(file), {});
}

std::string programFolder() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) throw Failure("cannot find the benchmark's own folder");
  path[length] = '\0';
  std::string folder(path);
  return folder.substr(0, folder.rfind('/'));
}

// ImageMagick's convert, when the one on PATH is the real program.
std::string findImageMagick() {
  for (const char* candidate : {"/usr/bin/convert", "/usr/local/bin/convert"}) {
    if (access(candidate, X_OK) != 0) continue;
    const std::string probe = std::string(candidate) + " -version 2>/dev/null";
    FILE* pipe = popen(probe.c_str(), "r");
    if (pipe == nullptr) continue;
    char line[256] = {};
    const bool real = fgets(line, sizeof line, pipe) != nullptr &&
                      strstr(line, "ImageMagick") != nullptr;
    pclose(pipe);
    if (real) return candidate;
  }
  return "";
}

constexpr int kLabelWidth = 34;

struct Tools {
  std::string sct;
  std::string plain;     // with libtiff
  std::string plainPnm;  // the C library alone
  std::string magick;    // empty: not installed
  std::string data;      // the inputs, kept for the next run
  std::string outputs;   // everything written, removed at the end
};

struct Size {
  const char* name;
  int width;
  int height;
};

std::string input(const Tools& tools, const Size& size, const char* kind,
                  const char* extension) {
  return tools.data + "/" + size.name + "-" + kind + extension;
}

void makeInputs(const Tools& tools, const Size& size) {
  for (const char* kind : {"gray", "rgb", "cmyk", "photo"}) {
    const std::string sct = input(tools, size, kind, ".sct");
    if (!exists(sct)) {
      mustRun({tools.plain, "generate", kind, std::to_string(size.width),
               std::to_string(size.height), sct});
    }
  }
  const std::pair<const char*, const char*> derived[] = {{"gray", ".pgm"},
                                                         {"rgb", ".ppm"},
                                                         {"gray", ".tif"},
                                                         {"rgb", ".tif"},
                                                         {"photo", ".ppm"}};
  for (const auto& [kind, extension] : derived) {
    const std::string path = input(tools, size, kind, extension);
    if (!exists(path)) {
      mustRun({tools.plain, input(tools, size, kind, ".sct"), path});
    }
  }
}

void uncompressed(const Tools& tools, const Size& size, int repetitions) {
  struct Case {
    const char* kind;
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {"gray", ".sct", ".pgm"}, {"rgb", ".sct", ".ppm"},
      {"cmyk", ".sct", ".ppm"}, {"gray", ".pgm", ".sct"},
      {"rgb", ".ppm", ".sct"},  {"gray", ".sct", ".tif"},
      {"rgb", ".sct", ".tif"},  {"cmyk", ".sct", ".tif"},
      {"gray", ".tif", ".sct"}, {"rgb", ".tif", ".sct"},
  };
  printf("\nuncompressed conversions, %s (%d x %d), whole processes\n",
         size.name, size.width, size.height);
  printf("  %-*s %9s %9s %9s  %s\n", kLabelWidth, "", "sct", "plain C", "ratio",
         tools.magick.empty() ? "" : "ImageMagick");
  for (const Case& test : cases) {
    const std::string from = input(tools, size, test.kind, test.from);
    const std::string out = tools.outputs + "/out-sct" + test.to;
    const std::string plainOut = tools.outputs + "/out-plain" + test.to;
    const bool tiff =
        std::string(test.from) == ".tif" || std::string(test.to) == ".tif";
    std::vector<Command> sides = {
        {tools.sct, "convert", "--compression", "none", from, out},
        {tiff ? tools.plain : tools.plainPnm, from, plainOut}};
    if (std::string(test.to) != ".tif") {
      sides[0] = {tools.sct, "convert", from, out};
    }
    // ImageMagick's SCT reader takes only some headers; it gets the cases
    // that start from another format.
    const bool magick =
        !tools.magick.empty() && std::string(test.from) != ".sct";
    if (magick) {
      Command command = {tools.magick, from};
      if (std::string(test.to) == ".tif") {
        command.insert(command.end(), {"-compress", "none"});
      }
      command.push_back(tools.outputs + "/out-magick" + test.to);
      sides.push_back(command);
    }
    const std::vector<Timings> times = timeInTurns(repetitions, sides);
    const std::string label =
        std::string(test.kind) + " " + (test.from + 1) + " -> " + (test.to + 1);
    char magickText[64] = "";
    if (!tools.magick.empty())
      snprintf(magickText, sizeof magickText, "%10s", "-");
    if (magick) {
      snprintf(magickText, sizeof magickText, "%7.1f ms",
               times[2].median() * 1e3);
    }
    const double ratio = times[0].median() / times[1].median();
    printf("  %-*s %6.1f ms %6.1f ms %9.2f  %s   (goal: at most 1.10%s)\n",
           kLabelWidth, label.c_str(), times[0].median() * 1e3,
           times[1].median() * 1e3, ratio, magickText,
           ratio <= 1.10 ? ", met" : ", NOT MET");
    // The same output, byte for byte, where the formats allow it.
    if (std::string(test.to) != ".sct" && std::string(test.to) != ".tif" &&
        contents(out) != contents(plainOut)) {
      printf("  %-*s the outputs differ\n", kLabelWidth, "");
    }
  }
}

// Decodes `path` to a PPM through sct, so that the pixels can be compared
// with the source's.
bool samePixels(const Tools& tools, const std::string& path,
                const std::string& reference) {
  const std::string decoded = tools.outputs + "/decoded.ppm";
  if (run({tools.sct, "convert", path, decoded}) != 0) return false;
  return contents(decoded) == contents(reference);
}

void compressed(const Tools& tools, const Size& size, int repetitions) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  printf(
      "\ncompressed output of one %s photo-like RGB image (%d x %d), %u "
      "cores\n",
      size.name, size.width, size.height, cores);
  // The PPM, which ImageMagick reads as well.
  const std::string source = input(tools, size, "photo", ".ppm");
  // The goal is for 8 cores: on a larger machine sct also runs on 8 only.
  const bool onEight = cores > 8 && access("/usr/bin/taskset", X_OK) == 0;
  const bool magick = !tools.magick.empty();
  for (const char* extension : {".png", ".tif"}) {
    const char* name = extension + 1;
    struct Side {
      std::string label;
      Command command;
      std::string output;
    };
    std::vector<Side> sides;
    const auto add = [&](const std::string& label, Command command,
                         const std::string& output) {
      command.push_back(output);
      sides.push_back({label, command, output});
    };
    const std::string prefix = tools.outputs + "/packed-";
    add(std::string("sct -> ") + name + ", every core",
        {tools.sct, "convert", source}, prefix + "sct" + extension);
    add(std::string("sct -> ") + name + ", -j 1",
        {tools.sct, "convert", "-j", "1", source},
        prefix + "sct-1" + extension);
    if (onEight) {
      add(std::string("sct -> ") + name + ", 8 cores (taskset)",
          {"/usr/bin/taskset", "-c", "0-7", tools.sct, "convert", "-j", "8",
           source},
          prefix + "sct-8" + extension);
    }
    if (magick) {
      Command command = {tools.magick, source};
      if (std::string(extension) == ".tif") {
        command.insert(command.end(), {"-compress", "zip"});
      }
      add(std::string("ImageMagick -> ") + name, command,
          prefix + "magick" + extension);
    }
    std::vector<Command> commands;
    for (const Side& side : sides) commands.push_back(side.command);
    const std::vector<Timings> times = timeInTurns(repetitions, commands);
    for (size_t index = 0; index < sides.size(); ++index) {
      printf("  %-*s %7.1f ms  %lld bytes  pixels %s\n", kLabelWidth,
             sides[index].label.c_str(), times[index].median() * 1e3,
             static_cast<long long>(fileSize(sides[index].output)),
             samePixels(tools, sides[index].output, source) ? "identical"
                                                            : "DIFFER");
    }
    printf("  %-*s %9.2f\n", kLabelWidth, "speed-up on every core",
           times[1].median() / times[0].median());
    if (!magick) {
      printf("  %-*s (ImageMagick's convert is not installed)\n", kLabelWidth,
             "ImageMagick");
      continue;
    }
    const Timings& magickTimes = times.back();
    const Timings& eight = onEight ? times[2] : times[0];
    const double speed = magickTimes.median() / eight.median();
    const double sizeRatio = static_cast<double>(fileSize(sides[0].output)) /
                             static_cast<double>(fileSize(sides.back().output));
    printf("  %-*s %9.2f  (goal: at least 5 on 8 cores%s)\n", kLabelWidth,
           onEight ? "ratio ImageMagick / sct on 8 cores"
                   : "ratio ImageMagick / sct",
           speed, speed >= 5 ? ", met" : ", NOT MET");
    if (onEight) {
      printf("  %-*s %9.2f\n", kLabelWidth,
             "ratio ImageMagick / sct, every core",
             magickTimes.median() / times[0].median());
    }
    printf("  %-*s %9.3f  (goal: at most 1.02%s)\n", kLabelWidth,
           "size sct / ImageMagick", sizeRatio,
           sizeRatio <= 1.02 ? ", met" : ", NOT MET");
  }
}

void batch(const Tools& tools, const Size& size, int repetitions) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned files = 2 * cores;
  const std::string folder = tools.data + "/batch";
  mkdir(folder.c_str(), 0755);
  const std::vector<char> image = contents(input(tools, size, "photo", ".sct"));
  Command command = {tools.sct,
                     "convert",
                     "--quiet",
                     "--to",
                     "png",
                     "--out-dir",
                     tools.outputs + "/batch"};
  for (unsigned index = 0; index < files; ++index) {
    const std::string path = folder + "/file" + std::to_string(index) + ".sct";
    // Copies of the one image; a file of the same size may hold another.
    if (contents(path) != image) {
      std::ofstream(path, std::ios::binary)
          .write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    command.push_back(path);
  }
  printf("\nbatch: %u %s photo-like RGB SCT files to PNG\n", files, size.name);
  std::vector<unsigned> counts = {1, 2, 4, 8, cores};
  counts.erase(std::remove_if(counts.begin(), counts.end(),
                              [cores](unsigned n) { return n > cores; }),
               counts.end());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  std::vector<Command> sides;
  for (unsigned count : counts) {
    Command side = command;
    side.insert(side.begin() + 2, {"-j", std::to_string(count)});
    sides.push_back(side);
  }
  const std::vector<Timings> times = timeInTurns(repetitions, sides);
  for (size_t index = 0; index < counts.size(); ++index) {
    const double seconds = times[index].median();
    printf("  -j %-*u %7.1f ms  %6.1f files/s  speed-up %5.2f (of %u)\n",
           kLabelWidth - 3, counts[index], seconds * 1e3, files / seconds,
           times[0].median() / seconds, counts[index]);
  }
}

void info(const Tools& tools, const std::vector<Size>& sizes, int repetitions) {
  printf("\nsct info, whole process\n");
  for (const Size& size : sizes) {
    const std::vector<Timings> times =
        timeInTurns(repetitions * 3,
                    {{tools.sct, "info", input(tools, size, "rgb", ".sct")}});
    printf("  %-*s best %5.2f ms  median %5.2f ms  (goal: about 2 ms)\n",
           kLabelWidth, (std::string("info, ") + size.name).c_str(),
           times[0].best() * 1e3, times[0].median() * 1e3);
  }
}

// Outputs go to memory when the system has a tmpfs for it: replacing a
// file on a disk waits for the disk (both the tool and the plain program
// make a replaced file durable), and that wait varies by milliseconds from
// run to run, more than a 1-megapixel conversion takes.
std::string outputFolder(const std::string& data) {
  std::string folder = "/dev/shm/sct-convert-bench-" + std::to_string(getpid());
  if (mkdir(folder.c_str(), 0700) != 0) {
    folder = data + "/outputs";
    mkdir(folder.c_str(), 0755);
  }
  return folder;
}

[[noreturn]] void usage(const char* program) {
  fprintf(stderr, "usage: %s [--repetitions N] [--quick] DATA_DIR\n", program);
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // Nine: the median then stands clear of the odd slow run on a shared machine.
  int repetitions = 9;
  bool quick = false;
  std::string data;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--repetitions" && i + 1 < argc) {
      repetitions = std::max(1, atoi(argv[++i]));
    } else if (argument == "--quick") {
      quick = true;
    } else if (data.empty() && argument[0] != '-') {
      data = argument;
    } else {
      usage(argv[0]);
    }
  }
  if (data.empty()) usage(argv[0]);
  if (quick) repetitions = std::min(repetitions, 2);
  try {
    mkdir(data.c_str(), 0755);
    const std::string bin = programFolder();
    Tools tools{bin + "/sct",
                bin + "/plain_convert",
                bin + "/plain_convert_pnm",
                findImageMagick(),
                data,
                outputFolder(data)};
    const Size large =
        quick ? Size{"2MP", 1732, 1155} : Size{"24MP", 6000, 4000};
    const Size small = {"1MP", 1224, 816};
    printf("sct %s, plain C %s, ImageMagick %s; median of %d runs each\n",
           tools.sct.c_str(), tools.plain.c_str(),
           tools.magick.empty() ? "not installed" : tools.magick.c_str(),
           repetitions);
    printf("outputs in %s\n", tools.outputs.c_str());
    for (const Size& size : {large, small}) makeInputs(tools, size);
    uncompressed(tools, large, repetitions);
    uncompressed(tools, small, repetitions * 3);
    compressed(tools, large, repetitions);
    batch(tools, small, repetitions);
    info(tools, {small, large}, repetitions);
    std::error_code ignored;
    std::filesystem::remove_all(tools.outputs, ignored);
    return 0;
  } catch (const std::exception& error) {
    fprintf(stderr, "sct_convert_bench: %s\n", error.what());
    return 1;
  }
}
