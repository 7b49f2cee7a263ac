// Conversion benchmarks of the sct tool, each process timed whole (start-up
// counted) beside a plain C program doing the same work (plain_convert) and,
// when they are installed, ImageMagick's convert and libvips's vips.
//
//   sct_convert_bench [--repetitions N] [--quick] [--startup] DATA_DIR
//
// In the same run, each side in turn so that all see the same machine, and
// each line printed as soon as it is measured:
// - start-up: a 4 x 2 and a 1-megapixel file, sct / plain;
// - uncompressed conversions (SCT to and from PPM, PGM and uncompressed
//   TIFF, SCT to SCT; gray, RGB and CMYK) at 24 and 1 megapixels: sct /
//   plain;
// - PNG, deflate TIFF and JPEG of the 24-megapixel RGB image on the cores
//   this process was given: ImageMagick / sct and vips / sct, the output
//   sizes, and the decoded pixels compared with the source;
// - a batch of 1-megapixel files at 1, 2, 4, 8 and every core given;
// - sct info on a small and a large file;
// - peak memory (the child's ru_maxrss) of conversions of 24 and 200
//   megapixels, a 20000 x 20000 gray and a 16000 x 16000 CMYK file, both
//   ways and SCT to SCT, against the size of the picture's bitmap;
// - a 1 GB SCT file to TIFF and PNG and back: time against plain C, and
//   the peak memory of each.
// --quick takes 1 and 2 megapixels, fewer repetitions and none of the
// large files, for a smoke run. --startup measures the start-up section
// alone, for the many repetitions its small differences need. The large files are made once in DATA_DIR
// (about 7 GB; skipped with a message where the disk has too little room).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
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

// The peak resident memory of the last command measuredRun() ran, in
// bytes.
long long lastPeakBytes = 0;

// This program, for the peak-memory helper.
std::string selfPath;

// Runs the command with its output thrown away; returns its exit status.
// With `peakPipe` (a pipe's write end, or -1) as the child's descriptor 3.
int spawnAndWait(const Command& command, int peakPipe = -1) {
  std::vector<char*> argv;
  for (const std::string& word : command) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (peakPipe >= 0) posix_spawn_file_actions_adddup2(&actions, peakPipe, 3);
  pid_t child = 0;
  const int spawned =
      posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int run(const Command& command) { return spawnAndWait(command); }

// A child's ru_maxrss counts the memory of the process it was started
// from, up to its exec: spawned from this benchmark, which holds whole
// images at times, it would say more than the program took. So the
// command is started by a small helper (this program with --peak-of),
// which forks it afresh and writes its peak, in bytes, to descriptor 3.
int measuredRun(const Command& command) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  Command helped = {selfPath, "--peak-of"};
  helped.insert(helped.end(), command.begin(), command.end());
  const int status = spawnAndWait(helped, ends[1]);
  close(ends[1]);
  char text[32] = {};
  const ssize_t length = read(ends[0], text, sizeof text - 1);
  close(ends[0]);
  lastPeakBytes = length > 0 ? atoll(text) : 0;
  return status;
}

// The helper's side: runs argv[0] with its arguments and writes its peak
// resident bytes to descriptor 3; exits with its status.
[[noreturn]] void peakOf(char** argv) {
  const pid_t child = fork();
  if (child == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) _exit(126);
  char text[32];
  const int length =
      snprintf(text, sizeof text, "%lld", static_cast<long long>(usage.ru_maxrss) * 1024);
  if (write(3, text, static_cast<size_t>(length)) < 0) _exit(125);
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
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

// The seconds and (in lastPeakBytes) the peak memory of one run.
double timeAndMeasure(const Command& command) {
  const Clock::time_point start = Clock::now();
  if (measuredRun(command) != 0) {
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

// The processors this process may run on, in its affinity mask: the
// benchmark measures on what it was given (taskset, a container).
std::vector<int> givenCores() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &mask)) cores.push_back(cpu);
    }
  }
  if (cores.empty()) cores.push_back(0);
  return cores;
}

// "3,5,8": the first `count` of them, for taskset -c.
std::string coreList(const std::vector<int>& cores, size_t count) {
  std::string list;
  for (size_t index = 0; index < std::min(count, cores.size()); ++index) {
    if (!list.empty()) list += ",";
    list += std::to_string(cores[index]);
  }
  return list;
}

// Free bytes on the file system of `path`.
double freeBytes(const std::string& path) {
  struct statvfs status;
  if (statvfs(path.c_str(), &status) != 0) return 0;
  return static_cast<double>(status.f_bavail) *
         static_cast<double>(status.f_frsize);
}

double megabytes(double bytes) { return bytes / (1024.0 * 1024.0); }

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

// libvips's command-line program, where installed.
std::string findVips() {
  for (const char* candidate : {"/usr/bin/vips", "/usr/local/bin/vips"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "";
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
  std::string plain;     // with libtiff and libpng
  std::string plainPnm;  // the C library alone
  std::string magick;    // empty: not installed
  std::string vips;      // empty: not installed
  std::string data;      // the inputs, kept for the next run
  std::string outputs;   // everything written, removed at the end
  std::vector<int> cores;  // the processors this process may run on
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
      {"gray", ".sct", ".sct"}, {"rgb", ".sct", ".sct"},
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

// The other programs' command for writing `source` as `extension`, as
// close to what sct writes by default as their options allow: PNG at
// zlib's level 6, deflate TIFF with the horizontal predictor, JPEG at
// quality 90.
Command magickCommand(const Tools& tools, const std::string& source,
                      const std::string& extension, const std::string& out) {
  Command command = {tools.magick, source};
  if (extension == ".tif") {
    command.insert(command.end(), {"-compress", "zip"});
  } else if (extension == ".jpg") {
    // Full-resolution colour, as sct and vips write it at this quality.
    command.insert(command.end(), {"-quality", "90", "-sampling-factor", "1x1"});
  }
  command.push_back(out);
  return command;
}

Command vipsCommand(const Tools& tools, const std::string& source,
                    const std::string& extension, const std::string& out) {
  std::string target = out;
  if (extension == ".png") target += "[compression=6]";
  if (extension == ".tif") target += "[compression=deflate,predictor=horizontal]";
  if (extension == ".jpg") target += "[Q=90]";
  return {tools.vips, "copy", source, target};
}

void compressed(const Tools& tools, const Size& size, int repetitions) {
  const size_t cores = tools.cores.size();
  printf(
      "\ncompressed output of one %s photo-like RGB image (%d x %d), on the "
      "%zu cores given\n",
      size.name, size.width, size.height, cores);
  // The PPM, which ImageMagick and vips read as well.
  const std::string source = input(tools, size, "photo", ".ppm");
  // The ImageMagick goal is for 8 cores: on a larger share sct also runs
  // on 8 of the cores given.
  const bool onEight = cores > 8 && access("/usr/bin/taskset", X_OK) == 0;
  for (const char* extension : {".png", ".tif", ".jpg"}) {
    const char* name = extension + 1;
    const bool lossy = std::string(extension) == ".jpg";
    struct Side {
      std::string label;
      Command command;
      std::string output;
    };
    std::vector<Side> sides;
    const auto add = [&](const std::string& label, Command command,
                         const std::string& output) {
      sides.push_back({label, command, output});
    };
    const std::string prefix = tools.outputs + "/packed-";
    const auto sct = [&](Command command, const std::string& output) {
      command.push_back(output);
      return command;
    };
    add(std::string("sct -> ") + name + ", every core given",
        sct({tools.sct, "convert", source}, prefix + "sct" + extension),
        prefix + "sct" + extension);
    add(std::string("sct -> ") + name + ", -j 1",
        sct({tools.sct, "convert", "-j", "1", source},
            prefix + "sct-1" + extension),
        prefix + "sct-1" + extension);
    if (onEight) {
      add(std::string("sct -> ") + name + ", 8 cores (taskset)",
          sct({"/usr/bin/taskset", "-c", coreList(tools.cores, 8), tools.sct,
               "convert", "-j", "8", source},
              prefix + "sct-8" + extension),
          prefix + "sct-8" + extension);
    }
    const size_t magickSide = sides.size();
    if (!tools.magick.empty()) {
      add(std::string("ImageMagick -> ") + name,
          magickCommand(tools, source, extension, prefix + "magick" + extension),
          prefix + "magick" + extension);
    }
    const size_t vipsSide = sides.size();
    if (!tools.vips.empty()) {
      add(std::string("vips -> ") + name,
          vipsCommand(tools, source, extension, prefix + "vips" + extension),
          prefix + "vips" + extension);
    }
    std::vector<Command> commands;
    for (const Side& side : sides) commands.push_back(side.command);
    const std::vector<Timings> times = timeInTurns(repetitions, commands);
    for (size_t index = 0; index < sides.size(); ++index) {
      printf("  %-*s %7.1f ms  %lld bytes  pixels %s\n", kLabelWidth,
             sides[index].label.c_str(), times[index].median() * 1e3,
             static_cast<long long>(fileSize(sides[index].output)),
             lossy ? "(lossy)"
             : samePixels(tools, sides[index].output, source) ? "identical"
                                                              : "DIFFER");
    }
    printf("  %-*s %9.2f\n", kLabelWidth, "speed-up on every core given",
           times[1].median() / times[0].median());
    const double sctBytes = static_cast<double>(fileSize(sides[0].output));
    // Against each other program: faster, and files at most 2% larger.
    const auto compare = [&](const char* who, size_t side, double goal) {
      const double speed = times[side].median() / times[0].median();
      const double sizeRatio =
          sctBytes / static_cast<double>(fileSize(sides[side].output));
      printf("  %-*s %9.2f  (goal: at least %.0f, %s)\n", kLabelWidth,
             (std::string("ratio ") + who + " / sct, every core").c_str(),
             speed, goal, verdict(speed >= goal));
      printf("  %-*s %9.3f  (goal: at most 1.02, %s)\n", kLabelWidth,
             (std::string("size sct / ") + who).c_str(), sizeRatio,
             verdict(sizeRatio <= 1.02));
    };
    if (tools.magick.empty()) {
      printf("  %-*s (ImageMagick's convert is not installed)\n", kLabelWidth,
             "ImageMagick");
    } else {
      if (onEight && !lossy) {
        const double speed = times[magickSide].median() / times[2].median();
        printf("  %-*s %9.2f  (goal: at least 5 on 8 cores, %s)\n",
               kLabelWidth, "ratio ImageMagick / sct on 8 cores", speed,
               verdict(speed >= 5));
      }
      compare("ImageMagick", magickSide, 1);
    }
    if (tools.vips.empty()) {
      printf("  %-*s (libvips-tools is not installed)\n", kLabelWidth, "vips");
    } else {
      compare("vips", vipsSide, 1);
    }
  }
}

void batch(const Tools& tools, const Size& size, int repetitions) {
  const unsigned cores = static_cast<unsigned>(tools.cores.size());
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

// Small files, where the fixed cost of a start decides: sct / plain.
void startup(const Tools& tools, const std::vector<Size>& sizes,
             int repetitions) {
  struct Case {
    const char* kind;
    const char* from;
    const char* to;
  };
  const Case cases[] = {{"rgb", ".sct", ".ppm"},
                        {"gray", ".sct", ".pgm"},
                        {"rgb", ".sct", ".tif"},
                        {"rgb", ".ppm", ".sct"}};
  printf("\nstart-up: small conversions, whole processes\n");
  printf("  %-*s %9s %9s %9s\n", kLabelWidth, "", "sct", "plain C", "ratio");
  for (const Size& size : sizes) {
    // A file of a few pixels is all start; a megapixel a little more.
    const bool tiny = static_cast<long>(size.width) * size.height < 1000;
    const double goal = tiny ? 1.5 : 1.10;
    for (const Case& test : cases) {
      const std::string from = input(tools, size, test.kind, test.from);
      const bool tiff = std::string(test.to) == ".tif";
      Command sct = {tools.sct, "convert"};
      if (tiff) sct.insert(sct.end(), {"--compression", "none"});
      sct.insert(sct.end(), {from, tools.outputs + "/start-sct" + test.to});
      const Command plain = {tiff ? tools.plain : tools.plainPnm, from,
                             tools.outputs + "/start-plain" + test.to};
      const std::vector<Timings> times =
          timeInTurns(tiny ? repetitions * 10 : repetitions * 3, {sct, plain});
      const double ratio = times[0].median() / times[1].median();
      const std::string label = std::string(size.name) + " " + test.kind +
                                " " + (test.from + 1) + " -> " + (test.to + 1);
      printf("  %-*s %6.2f ms %6.2f ms %9.2f   (goal: at most %.2f, %s)\n",
             kLabelWidth, label.c_str(), times[0].median() * 1e3,
             times[1].median() * 1e3, ratio, goal, verdict(ratio <= goal));
    }
  }
}

// The large inputs, made once: false (with a message) where the disk has
// no room for them.
struct LargeInput {
  const char* name;  // "200MP"
  const char* kind;  // plain_convert's generator: gray, rgb, cmyk, photo
  int width;
  int height;
  int bytesPerPixel;  // of the tool's bitmap
};

const LargeInput kRgb24 = {"24MP", "rgb", 6000, 4000, 3};
const LargeInput kRgb200 = {"200MP", "rgb", 16330, 12250, 3};
const LargeInput kGray400 = {"20000x20000", "gray", 20000, 20000, 1};
const LargeInput kCmyk256 = {"16000x16000", "cmyk", 16000, 16000, 4};
const LargeInput kPhotoGigabyte = {"1GB", "photo", 18500, 18500, 3};

std::string largeInput(const Tools& tools, const LargeInput& picture,
                       const char* extension) {
  return tools.data + "/large-" + picture.name + "-" + picture.kind +
         extension;
}

double bitmapBytes(const LargeInput& picture) {
  const double lineBytes =
      std::ceil(picture.width * picture.bytesPerPixel / 4.0) * 4;
  return lineBytes * picture.height;
}

// The SCT file and the other formats of `picture` that the cases read: the
// uncompressed ones by plain_convert, CMYK TIFF and PNG by sct itself.
void makeLargeInputs(const Tools& tools, const LargeInput& picture,
                     const std::vector<const char*>& extensions) {
  const std::string sct = largeInput(tools, picture, ".sct");
  if (!exists(sct)) {
    printf("  (making %s once)\n", sct.c_str());
    mustRun({tools.plain, "generate", picture.kind,
             std::to_string(picture.width), std::to_string(picture.height),
             sct});
  }
  for (const char* extension : extensions) {
    const std::string path = largeInput(tools, picture, extension);
    if (exists(path)) continue;
    printf("  (making %s once)\n", path.c_str());
    const bool bySct = std::string(extension) == ".png" ||
                       std::string(picture.kind) == "cmyk";
    if (bySct) {
      mustRun({tools.sct, "convert", "--quiet", sct, path});
    } else {
      mustRun({tools.plain, sct, path});
    }
  }
}

// Whether the data folder holds the large inputs already or has room for
// them, and the outputs' folder room for the largest output.
bool roomForLargeFiles(const Tools& tools) {
  const double needed = 8e9;
  const bool made = exists(largeInput(tools, kPhotoGigabyte, ".png")) &&
                    exists(largeInput(tools, kCmyk256, ".tif"));
  if (!made && freeBytes(tools.data) < needed) {
    printf("  skipped: %s has %.1f GB free, the large inputs take about 8\n",
           tools.data.c_str(), freeBytes(tools.data) / 1e9);
    return false;
  }
  if (freeBytes(tools.outputs) < 3e9) {
    printf("  skipped: %s has %.1f GB free, the outputs take up to 3\n",
           tools.outputs.c_str(), freeBytes(tools.outputs) / 1e9);
    return false;
  }
  return true;
}

// Peak memory of whole conversions, against the size of the picture's
// bitmap. A streaming conversion holds a few bands of rows, not the
// picture: at most 48 MB beside them whatever the size.
void memory(const Tools& tools) {
  printf(
      "\npeak memory of whole conversions (the child's ru_maxrss), against "
      "the bitmap\n");
  if (!roomForLargeFiles(tools)) return;
  struct Case {
    const LargeInput* picture;
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {&kRgb24, ".sct", ".ppm"},      {&kRgb24, ".ppm", ".sct"},
      {&kRgb24, ".sct", ".tif"},      {&kRgb24, ".tif", ".sct"},
      {&kRgb24, ".sct", ".png"},      {&kRgb24, ".png", ".sct"},
      {&kRgb200, ".sct", ".ppm"},     {&kRgb200, ".ppm", ".sct"},
      {&kRgb200, ".sct", ".tif"},     {&kGray400, ".sct", ".pgm"},
      {&kGray400, ".pgm", ".sct"},    {&kCmyk256, ".sct", ".tif"},
      {&kCmyk256, ".tif", ".sct"},    {&kRgb24, ".sct", ".sct"},
      {&kCmyk256, ".sct", ".sct"},
  };
  const double cores = static_cast<double>(tools.cores.size());
  for (const Case& test : cases) {
    const LargeInput& picture = *test.picture;
    std::vector<const char*> derived;
    if (std::string(test.from) != ".sct") derived.push_back(test.from);
    makeLargeInputs(tools, picture, derived);
    const std::string from = largeInput(tools, picture, test.from);
    const std::string out = tools.outputs + "/large-out" + test.to;
    const double seconds = timeAndMeasure({tools.sct, "convert", from, out});
    const double peak = static_cast<double>(lastPeakBytes);
    std::remove(out.c_str());
    // The bands: what compressing threads hold, a few rows of 2 MB each.
    const bool packed =
        std::string(test.to) == ".tif" || std::string(test.to) == ".png";
    const double allowance = (48 + (packed ? 2 * cores : 0)) * 1048576.0;
    const std::string label = std::string(picture.name) + " " + picture.kind +
                              " " + (test.from + 1) + " -> " + (test.to + 1);
    printf("  %-*s %6.2f s  peak %7.1f MB = %5.2f x the %.0f MB bitmap  "
           "(goal: at most 48 MB plus the bands, %.0f MB here, %s)\n",
           kLabelWidth, label.c_str(), seconds, megabytes(peak),
           peak / bitmapBytes(picture), megabytes(bitmapBytes(picture)),
           megabytes(allowance), verdict(peak <= allowance));
  }
}

// A gigabyte of SCT to TIFF and PNG and back: the time against plain C,
// and the memory each takes. One run each: a run is seconds long.
void gigabyte(const Tools& tools) {
  const LargeInput& picture = kPhotoGigabyte;
  printf("\na 1 GB photo-like RGB SCT file (%d x %d) to TIFF and PNG and "
         "back, one run each\n",
         picture.width, picture.height);
  if (!roomForLargeFiles(tools)) return;
  makeLargeInputs(tools, picture, {".tif", ".png"});
  printf("  %-*s %9s %9s %7s %11s %11s\n", kLabelWidth, "", "sct", "plain C",
         "ratio", "sct peak", "plain peak");
  struct Case {
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {".sct", ".tif"}, {".tif", ".sct"}, {".sct", ".png"}, {".png", ".sct"}};
  for (const Case& test : cases) {
    const std::string from = largeInput(tools, picture, test.from);
    const std::string sctOut = tools.outputs + "/gigabyte-sct" + test.to;
    const std::string plainOut = tools.outputs + "/gigabyte-plain" + test.to;
    // Uncompressed TIFF, as plain C writes it; PNG at the same level.
    Command sct = {tools.sct, "convert"};
    if (std::string(test.to) == ".tif") {
      sct.insert(sct.end(), {"--compression", "none"});
    }
    sct.insert(sct.end(), {from, sctOut});
    const double sctSeconds = timeAndMeasure(sct);
    const double sctPeak = static_cast<double>(lastPeakBytes);
    std::remove(sctOut.c_str());
    const double plainSeconds =
        timeAndMeasure({tools.plain, from, plainOut});
    const double plainPeak = static_cast<double>(lastPeakBytes);
    std::remove(plainOut.c_str());
    const double allowance =
        (48 + (std::string(test.to) == ".png"
                   ? 2 * static_cast<double>(tools.cores.size())
                   : 0)) *
        1048576.0;
    const std::string label =
        std::string("1GB ") + (test.from + 1) + " -> " + (test.to + 1);
    printf("  %-*s %7.2f s %7.2f s %7.2f %8.1f MB %8.1f MB  (memory goal: at "
           "most 48 MB plus the bands, %.0f MB here, %s)\n",
           kLabelWidth, label.c_str(), sctSeconds, plainSeconds,
           sctSeconds / plainSeconds, megabytes(sctPeak),
           megabytes(plainPeak), megabytes(allowance),
           verdict(sctPeak <= allowance));
  }
}

// Outputs go to memory when the system has a tmpfs for it: replacing a
// file on a disk waits for the disk (both the tool and the plain program
// make a replaced file durable), and that wait varies by milliseconds from
// run to run, more than a 1-megapixel conversion takes.
// The outputs' folder, for removeOutputsAndEnd: a run stopped midway would
// otherwise leave the 1 GB conversions' files in /dev/shm, which is memory.
char outputsToRemove[4096];

// Removes the outputs with rm, the only safe way from a signal handler
// (fork, exec and wait are), then ends the way the signal would have. A
// conversion still running, which a signal to this process alone does not
// stop, is waited for first: a file it put in place after rm had looked
// would keep the folder.
extern "C" void removeOutputsAndEnd(int signalNumber) {
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  const pid_t remover = fork();
  if (remover == 0) {
    char program[] = "/bin/rm";
    char flags[] = "-rf";
    char* const arguments[] = {program, flags, outputsToRemove, nullptr};
    execv(program, arguments);
    _exit(127);
  }
  if (remover > 0) waitpid(remover, nullptr, 0);
  signal(signalNumber, SIG_DFL);
  raise(signalNumber);
}

void removeOutputsOnSignals(const std::string& folder) {
  if (folder.size() >= sizeof outputsToRemove) return;
  memcpy(outputsToRemove, folder.c_str(), folder.size() + 1);
  struct sigaction action = {};
  action.sa_handler = removeOutputsAndEnd;
  sigemptyset(&action.sa_mask);
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signalNumber, &action, nullptr);
  }
}

std::string outputFolder(const std::string& data) {
  std::string folder = "/dev/shm/sct-convert-bench-" + std::to_string(getpid());
  if (mkdir(folder.c_str(), 0700) != 0) {
    folder = data + "/outputs";
    mkdir(folder.c_str(), 0755);
  }
  return folder;
}

[[noreturn]] void usage(const char* program) {
  fprintf(stderr,
          "usage: %s [--repetitions N] [--quick] [--startup] DATA_DIR\n",
          program);
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--peak-of") peakOf(argv + 2);
  // Nine: the median then stands clear of the odd slow run on a shared machine.
  int repetitions = 9;
  bool quick = false;
  bool startupOnly = false;
  std::string data;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--repetitions" && i + 1 < argc) {
      repetitions = std::max(1, atoi(argv[++i]));
    } else if (argument == "--quick") {
      quick = true;
    } else if (argument == "--startup") {
      startupOnly = true;
    } else if (data.empty() && argument[0] != '-') {
      data = argument;
    } else {
      usage(argv[0]);
    }
  }
  if (data.empty()) usage(argv[0]);
  if (quick) repetitions = std::min(repetitions, 2);
  // Each line as soon as it is measured, also into a pipe or a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    mkdir(data.c_str(), 0755);
    const std::string bin = programFolder();
    selfPath = bin + "/sct_convert_bench";
    Tools tools{bin + "/sct",
                bin + "/plain_convert",
                bin + "/plain_convert_pnm",
                findImageMagick(),
                findVips(),
                data,
                outputFolder(data),
                givenCores()};
    removeOutputsOnSignals(tools.outputs);
    const Size large =
        quick ? Size{"2MP", 1732, 1155} : Size{"24MP", 6000, 4000};
    const Size small = {"1MP", 1224, 816};
    const Size tiny = {"4x2", 4, 2};
    printf("sct %s, plain C %s, ImageMagick %s, vips %s; median of %d runs "
           "each\n",
           tools.sct.c_str(), tools.plain.c_str(),
           tools.magick.empty() ? "not installed" : tools.magick.c_str(),
           tools.vips.empty() ? "not installed" : tools.vips.c_str(),
           repetitions);
    printf("on the %zu cores this process was given (%s)\n",
           tools.cores.size(),
           coreList(tools.cores, tools.cores.size()).c_str());
    printf("outputs in %s\n", tools.outputs.c_str());
    if (startupOnly) {
      for (const Size& size : {small, tiny}) makeInputs(tools, size);
      startup(tools, {tiny, small}, repetitions);
      std::error_code ignored;
      std::filesystem::remove_all(tools.outputs, ignored);
      return 0;
    }
    for (const Size& size : {large, small, tiny}) makeInputs(tools, size);
    startup(tools, {tiny, small}, repetitions);
    uncompressed(tools, large, repetitions);
    uncompressed(tools, small, repetitions * 3);
    compressed(tools, large, repetitions);
    batch(tools, small, repetitions);
    info(tools, {small, large}, repetitions);
    if (!quick) {
      memory(tools);
      gigabyte(tools);
    }
    std::error_code ignored;
    std::filesystem::remove_all(tools.outputs, ignored);
    return 0;
  } catch (const std::exception& error) {
    fprintf(stderr, "sct_convert_bench: %s\n", error.what());
    return 1;
  }
}
