/*
 * Runs the sct program, or another one, as a child process for command-line tests and reads and
 * writes the image files those tests use. A run sends standard output, and usually standard error,
 * to files under /tmp, waits with a time limit, then returns both texts and the exit code in a
 * RunResult. Readers for Netpbm, PNG, TIFF and SCT turn a file into an Image with its samples
 * pixel by pixel, so that expectSameImage can compare results across formats. Problems are
 * reported as GoogleTest failures, and many helpers still return a partly filled or empty value
 * afterwards. The file size limit is set on the whole test process for the moment of spawning, so
 * runs that use it must not overlap with other file writing here.
 */
#include "cli_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>

// POSIX leaves it to the program to declare this variable; spawnChild copies it as the base of the
// child's environment.
extern char** environ;

namespace cli_test {

namespace {

// Goes through bytes, so NUL characters and line ends arrive unchanged. A file that cannot be
// opened reads as an empty string.
std::string readText(const std::string& path) {
  const std::vector<uint8_t> bytes = readBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// A scratch file that catches a child's output, removed however the run
// ends.
class TemporaryFile {
 public:
  // An empty path_ is the mark of failure that made() and the destructor test, so callers must
  // check made() before they use path().
  explicit TemporaryFile(const char* role)
      : path_(std::string("/tmp/sct-cli-") + role + "-XXXXXX") {
    // mkstemp creates the file and writes the unique name over the X's in path_ itself. The
    // descriptor is closed at once because the child opens the file again by name.
    const int descriptor = mkstemp(path_.data());
    if (descriptor < 0) {
      ADD_FAILURE() << "cannot make a temporary file: " << strerror(errno);
      path_.clear();
      return;
    }
    close(descriptor);
  }
  ~TemporaryFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  // A copy would hold the same path, and the first of the two to be destroyed would unlink the
  // file under the other.
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool made() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Starts `program` with `arguments` after its path, standard input from
// `inPath`, standard output into `outPath` and standard error into
// `stderrPath` opened with `stderrFlags`. Returns the child, or -1 after
// failing the test.
pid_t spawnChild(const std::string& program,
                 const std::vector<std::string>& arguments,
                 const std::string& outPath, const std::string& stderrPath,
                 int stderrFlags, const std::string& inPath = "/dev/null",
                 const std::vector<std::string>& environment = {}) {
  // argv will point into these strings, so the list must be complete before the first pointer is
  // taken and must live until posix_spawn returns.
  std::vector<std::string> words = {program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These opens take place in the child, on descriptors 0, 1 and 2, and leave this process's own
  // streams alone. No O_CREAT is given, so the output files must exist beforehand; that is why the
  // mode is 0.
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(),
                                   O_WRONLY | O_TRUNC, 0);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath.c_str(), stderrFlags,
                                   0);
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    variables.emplace_back(*variable);
  }
  // A variable given replaces this process's of the same name.
  for (const std::string& added : environment) {
    // The name keeps its "=", so "TZ=UTC" gives the prefix "TZ=" and replaces an inherited
    // "TZ=..." but not "TZDIR=...". Entries must have the form NAME=value. If a name is given
    // twice, the later entry wins, as it erases the earlier one too.
    const std::string name = added.substr(0, added.find('=') + 1);
    variables.erase(std::remove_if(variables.begin(), variables.end(),
                                   [&](const std::string& variable) {
                                     return variable.rfind(name, 0) == 0;
                                   }),
                    variables.end());
    variables.push_back(added);
  }
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  pid_t child = -1;
  // posix_spawn does not search PATH, so `program` must be a path. It returns the error number
  // instead of setting errno, hence strerror(spawned) below.
  const int spawned =
      posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run " << program << ": " << strerror(spawned);
    return -1;
  }
  return child;
}

// Waits for `child` at most a minute, then stops it. Returns the exit code,
// or 128 + the signal number.
int waitForChild(pid_t child) {
  int status = 0;
  // Polls every 10 ms, because waitpid has no timeout of its own: 60 * 100 rounds of 10 ms make
  // the minute. With WNOHANG, waitpid returns 0 while the child still runs.
  for (int waited = 0;; ++waited) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (waited == 60 * 100) {
      kill(child, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon; it also reaps the child and
      // fills `status`. The caller then normally sees 128 + 9 = 137 along with the failure.
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the program did not finish within a minute";
      break;
    }
    const timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

RunResult runSct(const std::vector<std::string>& arguments,
                 uint64_t fileSizeLimit) {
  return runProgram(SCT_EXECUTABLE, arguments, fileSizeLimit);
}

// Gives the child a pseudo-terminal as standard error while standard output still goes to a file.
// The text in `err` has passed through the terminal driver, whose usual settings turn "\n" into
// "\r\n".
RunResult runSctOnTerminal(const std::vector<std::string>& arguments) {
  RunResult result;
  const TemporaryFile out("out");
  if (!out.made()) return result;
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  const int controller = posix_openpt(O_RDWR | O_NOCTTY);
  const char* terminal = nullptr;
  // The order matters: the terminal side can be opened only after grantpt and unlockpt have
  // succeeded. ptsname returns a pointer to static storage, so the name has to be used before the
  // next call of ptsname.
  if (controller < 0 || grantpt(controller) != 0 || unlockpt(controller) != 0 ||
      (terminal = ptsname(controller)) == nullptr) {
    ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
    if (controller >= 0) close(controller);
    return result;
  }
  const pid_t child = spawnChild(SCT_EXECUTABLE, arguments, out.path(),
                                 terminal, O_RDWR | O_NOCTTY);
  if (child < 0) {
    close(controller);
    return result;
  }
  // Read the terminal while the tool writes, so that it never blocks on a
  // full terminal buffer; the read ends once every writer has closed it.
  char buffer[4096];
  for (;;) {
    pollfd readable = {controller, POLLIN, 0};
    // The minute starts afresh with each chunk, so it limits silence and not the whole run. After
    // the kill, waitForChild below still reaps the child.
    if (poll(&readable, 1, 60 * 1000) <= 0) {
      ADD_FAILURE() << "sct wrote nothing to its terminal for a minute";
      kill(child, SIGKILL);
      break;
    }
    const ssize_t count = read(controller, buffer, sizeof buffer);
    // On Linux, reading the controller after the last writer has closed the terminal fails with
    // EIO instead of returning 0, so an error counts as the normal end here.
    if (count <= 0) break;
    result.err.append(buffer, static_cast<size_t>(count));
  }
  close(controller);
  result.exitCode = waitForChild(child);
  result.out = readText(out.path());
  return result;
}

// Like runProgram, but with standard input from a file instead of /dev/null, and without a size
// limit or added variables.
RunResult runSctWithInput(const std::vector<std::string>& arguments,
                          const std::string& inputPath) {
  RunResult result;
  const TemporaryFile out("out");
  const TemporaryFile err("err");
  if (!out.made() || !err.made()) return result;
  const pid_t child = spawnChild(SCT_EXECUTABLE, arguments, out.path(),
                                 err.path(), O_WRONLY | O_TRUNC, inputPath);
  if (child < 0) return result;
  result.exitCode = waitForChild(child);
  result.out = readText(out.path());
  result.err = readText(err.path());
  return result;
}

namespace {

// The common path of the runs that collect both streams in files. A `fileSizeLimit` of 0 means no
// limit. The limit applies to any regular file the child writes, including the two that catch its
// output.
RunResult runChild(const std::string& program,
                   const std::vector<std::string>& arguments,
                   uint64_t fileSizeLimit,
                   const std::vector<std::string>& environment) {
  RunResult result;
  const TemporaryFile out("out");
  const TemporaryFile err("err");
  if (!out.made() || !err.made()) return result;
  // The limit and the ignored SIGXFSZ (a write past the limit then fails
  // with EFBIG instead of killing the writer) pass to the child; this
  // process has them only while it spawns.
  rlimit previousLimit = {};
  struct sigaction previousAction = {};
  if (fileSizeLimit != 0) {
    getrlimit(RLIMIT_FSIZE, &previousLimit);
    rlimit limit = previousLimit;
    // Only the soft limit is lowered. The hard limit stays as it was, since an unprivileged
    // process could not raise it again when the old values are restored.
    limit.rlim_cur = static_cast<rlim_t>(fileSizeLimit);
    setrlimit(RLIMIT_FSIZE, &limit);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previousAction);
  }
  const pid_t child = spawnChild(program, arguments, out.path(), err.path(),
                                 O_WRONLY | O_TRUNC, "/dev/null", environment);
  // Restored before the check for a failed spawn, so that no return path leaves the test process
  // with the small limit or with SIGXFSZ ignored.
  if (fileSizeLimit != 0) {
    setrlimit(RLIMIT_FSIZE, &previousLimit);
    sigaction(SIGXFSZ, &previousAction, nullptr);
  }
  if (child < 0) return result;

  // The tool must never hang: give it a minute, then stop it.
  result.exitCode = waitForChild(child);
  result.out = readText(out.path());
  result.err = readText(err.path());
  return result;
}

}  // namespace

// The empty environment list adds and replaces nothing, so the child gets this process's variables
// as they are.
RunResult runProgram(const std::string& program,
                     const std::vector<std::string>& arguments,
                     uint64_t fileSizeLimit) {
  return runChild(program, arguments, fileSizeLimit, {});
}

RunResult runSctWithEnvironment(const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment,
                                uint64_t fileSizeLimit) {
  return runChild(SCT_EXECUTABLE, arguments, fileSizeLimit, environment);
}

RunResult runProgramWithEnvironment(
    const std::string& program, const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment) {
  return runChild(program, arguments, 0, environment);
}

// Starts the tool and returns without waiting, so that a test can act while it runs; wait()
// collects the result later.
RunningSct::RunningSct(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment) {
  // Each member gets its path only once its file exists. After an early return the object still
  // counts as constructed, so its destructor runs and unlinks just the files that were made.
  for (std::string* path : {&outPath_, &errPath_}) {
    std::string pattern = "/tmp/sct-cli-running-XXXXXX";
    const int descriptor = mkstemp(pattern.data());
    if (descriptor < 0) {
      ADD_FAILURE() << "cannot make a temporary file: " << strerror(errno);
      return;
    }
    close(descriptor);
    *path = pattern;
  }
  child_ = spawnChild(SCT_EXECUTABLE, arguments, outPath_, errPath_,
                      O_WRONLY | O_TRUNC, "/dev/null", environment);
}

// Ends a child that wait() has not collected, so a test that stops early leaves neither a running
// process nor a zombie. The guard on child_ matters: kill with -1 would signal every process this
// user may signal.
RunningSct::~RunningSct() {
  if (child_ > 0) {
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
  }
  for (const std::string& path : {outPath_, errPath_}) {
    if (!path.empty()) unlink(path.c_str());
  }
}

// Works once: a second call finds child_ at -1 and returns a RunResult as it was constructed. The
// output files stay until the destructor runs.
RunResult RunningSct::wait() {
  RunResult result;
  if (child_ <= 0) return result;
  result.exitCode = waitForChild(child_);
  // The process is reaped by now and its number may be given to another one, so the destructor
  // must not signal it.
  child_ = -1;
  result.out = readText(outPath_);
  result.err = readText(errPath_);
  return result;
}

// Reads Linux's /proc: each entry in the fd folder is a symbolic link named after a descriptor.
// Descriptors that are not files appear too, with targets such as "pipe:[...]".
std::vector<std::string> openFilesOf(int pid) {
  std::vector<std::string> files;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  // The process may end meanwhile: every step may fail, and then the list
  // simply ends.
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return files;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    char target[4096];
    const std::string link = folder + "/" + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    // readlink does not end the text with a NUL, so the length has to be passed on. A descriptor
    // closed since readdir gives -1 and is skipped.
    if (length > 0) files.emplace_back(target, static_cast<size_t>(length));
  }
  closedir(directory);
  return files;
}

// istreambuf_iterator reads the raw stream buffer, so bytes that look like white space are kept. A
// file that cannot be opened gives an empty vector without a failure.
std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(stream),
                              std::istreambuf_iterator<char>());
}

// Replaces what the file held before. The ASSERT returns from this function alone, so the calling
// test goes on unless it checks for a fatal failure.
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(stream.good()) << "cannot write " << path;
}

// lstat looks at the entry itself, so a symbolic link counts as existing even when its target does
// not.
bool fileExists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// directory_iterator leaves out "." and ".." and gives names in no fixed order; sorting makes the
// list comparable with a fixed one. It throws if the folder cannot be opened.
std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Image makeImage(int32_t width, int32_t height, int channels,
                std::vector<uint8_t> samples) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.samples = std::move(samples);
  return image;
}

// Repeats each gray level three times, so samples {7, 9} become {7, 7, 7, 9, 9, 9}. An image whose
// channel count is not 1 comes back unchanged.
Image grayAsRgb(const Image& gray) {
  if (gray.channels != 1) return gray;
  Image rgb = makeImage(gray.width, gray.height, 3);
  for (const uint8_t level : gray.samples) {
    rgb.samples.insert(rgb.samples.end(), {level, level, level});
  }
  return rgb;
}

// Sizes and channels are compared first, since the loops use the bounds of `actual` to index both
// images. The first difference ends the comparison, which avoids one message per pixel.
void expectSameImage(const Image& actual, const Image& expected) {
  ASSERT_EQ(actual.width, expected.width);
  ASSERT_EQ(actual.height, expected.height);
  ASSERT_EQ(actual.channels, expected.channels);
  for (int32_t row = 0; row < actual.height; ++row) {
    for (int32_t column = 0; column < actual.width; ++column) {
      for (int channel = 0; channel < actual.channels; ++channel) {
        // The unary plus promotes each sample to int; a uint8_t would be printed as a character in
        // the failure message.
        ASSERT_EQ(+actual.at(row, column, channel),
                  +expected.at(row, column, channel))
            << "pixel " << column << ", " << row << ", channel " << channel;
      }
    }
  }
}

// Puts a text header before the body, for example "P6\n2 1\n255\n" and then six sample bytes.
// Nothing is checked against the body, so files that contradict their header can be made as well.
std::vector<uint8_t> netpbmBytes(const std::string& magic, int32_t width,
                                 int32_t height, uint32_t maximum,
                                 const std::vector<uint8_t>& body) {
  const std::string header = magic + "\n" + std::to_string(width) + " " +
                             std::to_string(height) + "\n" +
                             std::to_string(maximum) + "\n";
  std::vector<uint8_t> bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// Accepts binary gray (P5) and RGB (P6) with a maximum of 255 and no comments in the header. The
// checks do not stop the function, so it returns what it could read.
Image readNetpbm(const std::string& path) {
  Image image;
  const std::vector<uint8_t> bytes = readBytes(path);
  const std::string text(bytes.begin(), bytes.end());
  std::istringstream header(text);
  std::string magic;
  uint32_t maximum = 0;
  header >> magic >> image.width >> image.height >> maximum;
  EXPECT_TRUE(magic == "P5" || magic == "P6") << path << ": " << magic;
  EXPECT_EQ(maximum, 255u) << path;
  image.channels = magic == "P5" ? 1 : 3;
  // Exactly one white space byte follows the maximum, and skipping more could eat samples. For
  // "P6\n2 1\n255\n" tellg() gives 10, so the body starts at 11 and must hold 2 * 1 * 3 = 6 bytes.
  const auto bodyStart = static_cast<size_t>(header.tellg()) + 1;
  const size_t expected = static_cast<size_t>(image.width) *
                          static_cast<size_t>(image.height) *
                          static_cast<size_t>(image.channels);
  EXPECT_EQ(bytes.size() - bodyStart, expected) << path;
  // A body that is too short leaves `samples` empty; one that is too long has failed the check
  // above but still gives its leading samples.
  if (bytes.size() >= bodyStart + expected) {
    image.samples.assign(
        bytes.begin() + static_cast<long>(bodyStart),
        bytes.begin() + static_cast<long>(bodyStart + expected));
  }
  return image;
}

namespace {

// The casts come before the shifts because a uint8_t promotes to int, where a top byte of 128 or
// more would reach the sign bit. The bytes 0, 0, 11, 19 give 11 * 256 + 19 = 2835.
uint32_t bigEndian32(const uint8_t* bytes) {
  return (static_cast<uint32_t>(bytes[0]) << 24) |
         (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

// The pHYs chunk read straight from the chunk list.
void findPhys(const std::vector<uint8_t>& bytes, PngFile* png) {
  // The PNG signature takes 8 bytes. Each chunk after it has 4 bytes of length, 4 of type, its
  // data and 4 of checksum, so the next one starts 12 + length further on, and the position always
  // grows.
  size_t position = 8;
  while (position + 12 <= bytes.size()) {
    const uint32_t length = bigEndian32(&bytes[position]);
    const std::string type(bytes.begin() + static_cast<long>(position) + 4,
                           bytes.begin() + static_cast<long>(position) + 8);
    // The data of a pHYs chunk starts at position + 8: four bytes for x, four for y and one for
    // the unit, which makes the last byte used position + 16. With a unit other than the metre
    // both numbers are stored, but hasPhys is false.
    if (type == "pHYs" && length == 9 && position + 17 <= bytes.size()) {
      png->hasPhys = bytes[position + 16] == 1;  // unit: metre
      png->xPixelsPerMetre = bigEndian32(&bytes[position + 8]);
      png->yPixelsPerMetre = bigEndian32(&bytes[position + 12]);
    }
    position += 12 + static_cast<size_t>(length);
  }
}

// Lives in readPng or writePng and is handed to libpng as its error pointer, so the message is
// still there after the jump out of libpng.
struct PngError {
  char message[200];
};

// libpng requires that an error handler does not return. This one stores the message, cut to 199
// characters and a NUL, and jumps back to the setjmp of readPngRaw or writePngRaw.
void PNGCBAPI onError(png_structp png, png_const_charp message) {
  auto* error = static_cast<PngError*>(png_get_error_ptr(png));
  snprintf(error->message, sizeof error->message, "%s", message);
  png_longjmp(png, 1);
}

// Returns false when libpng reports an error, and `result` may then be partly filled. The file,
// the PNG structures and the row vector belong to the caller, which releases them on either
// outcome. No transformation is requested, so samples stay as stored: palette indexes, packed
// bits, or 16-bit values with the high byte first.
bool readPngRaw(png_structp png, png_infop info, FILE* file, PngFile* result,
                std::vector<png_bytep>* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_info(png, info);
  result->image.width = static_cast<int32_t>(png_get_image_width(png, info));
  result->image.height = static_cast<int32_t>(png_get_image_height(png, info));
  result->colourType = png_get_color_type(png, info);
  result->bitDepth = png_get_bit_depth(png, info);
  result->image.channels = png_get_channels(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  result->image.samples.resize(rowBytes *
                               static_cast<size_t>(result->image.height));
  rows->resize(static_cast<size_t>(result->image.height));
  // The pointers lead into `samples`, so they may be taken only after its resize, which can move
  // the buffer.
  for (size_t row = 0; row < rows->size(); ++row) {
    (*rows)[row] = result->image.samples.data() + row * rowBytes;
  }
  png_read_image(png, rows->data());
  // Reads on through the chunks after the image data, so damage there is reported too.
  png_read_end(png, nullptr);
  return true;
}

// Everything that belongs before the image data has to be set before png_write_info. An empty
// palette or transparency, or 0 pixels per metre, leaves out its chunk. The null last argument of
// png_set_tRNS means that transparency is given per palette entry, not as a single colour.
bool writePngRaw(png_structp png, png_infop info, FILE* file, int32_t width,
                 int32_t height, int colourType, int bitDepth, png_bytepp rows,
                 const std::vector<png_color>* palette,
                 const std::vector<uint8_t>* transparency,
                 uint32_t pixelsPerMetre) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width),
               static_cast<png_uint_32>(height), bitDepth, colourType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!palette->empty()) {
    png_set_PLTE(png, info, palette->data(), static_cast<int>(palette->size()));
  }
  if (!transparency->empty()) {
    png_set_tRNS(png, info, transparency->data(),
                 static_cast<int>(transparency->size()), nullptr);
  }
  if (pixelsPerMetre != 0) {
    png_set_pHYs(png, info, pixelsPerMetre, pixelsPerMetre,
                 PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

// Reads the file twice: through libpng for the pixels, then as plain bytes for findPhys. The
// structures and the file are released before the result is checked.
PngFile readPng(const std::string& path) {
  PngFile result;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return result;
  }
  PngError error = {};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &error, onError, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  const bool read = readPngRaw(png, info, file, &result, &rows);
  png_destroy_read_struct(&png, &info, nullptr);
  fclose(file);
  EXPECT_TRUE(read) << path << ": " << error.message;
  findPhys(readBytes(path), &result);
  return result;
}

void writePng(const std::string& path, int32_t width, int32_t height,
              int colourType, int bitDepth, const std::vector<uint8_t>& rows,
              const std::vector<uint8_t>& palette,
              const std::vector<uint8_t>& transparency,
              uint32_t pixelsPerMetre) {
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  PngError error = {};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, onError, nullptr);
  png_infop info = png_create_info_struct(png);
  // The row length comes from the data itself, so `rows` must hold `height` equally long rows and
  // `height` must not be 0: 24 bytes for 2 rows make 12 bytes a row, whatever the bit depth.
  const size_t rowBytes = rows.size() / static_cast<size_t>(height);
  std::vector<png_bytep> pointers;
  for (int32_t row = 0; row < height; ++row) {
    // The const_cast is there because libpng's row pointers are not const, though writing only
    // reads the rows.
    pointers.push_back(const_cast<png_bytep>(rows.data()) +
                       static_cast<size_t>(row) * rowBytes);
  }
  std::vector<png_color> colours;
  // The palette is a flat list of red, green and blue. An incomplete last triple is dropped: 7
  // bytes give 2 colours.
  for (size_t i = 0; i + 2 < palette.size(); i += 3) {
    colours.push_back({palette[i], palette[i + 1], palette[i + 2]});
  }
  const bool written =
      writePngRaw(png, info, file, width, height, colourType, bitDepth,
                  pointers.data(), &colours, &transparency, pixelsPerMetre);
  png_destroy_write_struct(&png, &info);
  fclose(file);
  ASSERT_TRUE(written) << path << ": " << error.message;
}

namespace {

// Lets unique_ptr close the file on every way out, including the return hidden in a failed ASSERT.
// For a file being written, TIFFClose also writes out what is still pending.
struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// The bytes of plane `plane` (or all samples, for -1) of the given rows and
// columns of a contiguous sample buffer.
std::vector<uint8_t> cutSamples(const TiffLayout& layout, uint32_t top,
                                uint32_t left, uint32_t rows, uint32_t columns,
                                int plane) {
  // Works in whole bytes, so tiles and separate planes need samples of 8 bits or a multiple of 8.
  const size_t sampleBytes = layout.bitsPerSample / 8;
  const size_t pixelBytes = sampleBytes * layout.samplesPerPixel;
  std::vector<uint8_t> cut;
  for (uint32_t row = top; row < top + rows; ++row) {
    for (uint32_t column = left; column < left + columns; ++column) {
      // Tiles at the right and bottom edges reach past the image. That part is filled with zeros,
      // so the result has full size, as libtiff expects of a tile.
      if (row >= layout.height || column >= layout.width) {
        cut.insert(cut.end(), plane < 0 ? pixelBytes : sampleBytes, 0);
        continue;
      }
      // `samples` is laid out pixel by pixel even when the file is to have separate planes. With 3
      // samples of 8 bits and a width of 5, row 1, column 2 starts at (1 * 5 + 2) * 3 = 21, and
      // its plane 1 is at 22.
      const size_t pixel =
          (static_cast<size_t>(row) * layout.width + column) * pixelBytes;
      if (plane < 0) {
        cut.insert(
            cut.end(), layout.samples.begin() + static_cast<long>(pixel),
            layout.samples.begin() + static_cast<long>(pixel + pixelBytes));
      } else {
        const size_t at = pixel + static_cast<size_t>(plane) * sampleBytes;
        cut.insert(
            cut.end(), layout.samples.begin() + static_cast<long>(at),
            layout.samples.begin() + static_cast<long>(at + sampleBytes));
      }
    }
  }
  return cut;
}

}  // namespace

// Sets the tags first and then writes the samples as tiles if tileSize is not 0, otherwise row by
// row in strips. The samples per pixel and bits per sample must come before the extra samples and
// the colour map, since libtiff uses them to check or size those arrays.
void writeTiff(const std::string& path, const TiffLayout& layout) {
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), layout.openMode));
  ASSERT_TRUE(tiff) << path;
  TIFF* out = tiff.get();
  TIFFSetField(out, TIFFTAG_IMAGEWIDTH, layout.width);
  TIFFSetField(out, TIFFTAG_IMAGELENGTH, layout.height);
  TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, layout.samplesPerPixel);
  TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, layout.bitsPerSample);
  TIFFSetField(out, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(out, TIFFTAG_SAMPLEFORMAT, layout.sampleFormat);
  TIFFSetField(out, TIFFTAG_PLANARCONFIG, layout.planar);
  TIFFSetField(out, TIFFTAG_ORIENTATION, layout.orientation);
  TIFFSetField(out, TIFFTAG_COMPRESSION, layout.compression);
  if (layout.photometric == PHOTOMETRIC_SEPARATED) {
    TIFFSetField(out, TIFFTAG_INKSET, INKSET_CMYK);
  }
  if (!layout.extraSamples.empty()) {
    TIFFSetField(out, TIFFTAG_EXTRASAMPLES,
                 static_cast<uint16_t>(layout.extraSamples.size()),
                 layout.extraSamples.data());
  }
  if (!layout.colourMap.empty()) {
    // The map holds all reds, then all greens, then all blues. With 768 values the three parts
    // start at 0, 256 and 512.
    const size_t entries = layout.colourMap.size() / 3;
    TIFFSetField(out, TIFFTAG_COLORMAP, layout.colourMap.data(),
                 layout.colourMap.data() + entries,
                 layout.colourMap.data() + 2 * entries);
  }
  if (layout.xResolution > 0) {
    // TIFFSetField takes variable arguments and reads this one as a double, so the cast settles
    // the type passed.
    TIFFSetField(out, TIFFTAG_XRESOLUTION,
                 static_cast<double>(layout.xResolution));
    TIFFSetField(out, TIFFTAG_YRESOLUTION,
                 static_cast<double>(layout.yResolution));
    TIFFSetField(out, TIFFTAG_RESOLUTIONUNIT, layout.resolutionUnit);
  }
  const bool separate = layout.planar == PLANARCONFIG_SEPARATE;
  // With contiguous samples there is one pass, for which cutSamples gets -1 and takes whole
  // pixels; otherwise there is one pass for each sample of a pixel.
  const int planes = separate ? layout.samplesPerPixel : 1;
  if (layout.tileSize != 0) {
    TIFFSetField(out, TIFFTAG_TILEWIDTH, layout.tileSize);
    TIFFSetField(out, TIFFTAG_TILELENGTH, layout.tileSize);
    for (int plane = 0; plane < planes; ++plane) {
      for (uint32_t top = 0; top < layout.height; top += layout.tileSize) {
        for (uint32_t left = 0; left < layout.width; left += layout.tileSize) {
          std::vector<uint8_t> tile =
              cutSamples(layout, top, left, layout.tileSize, layout.tileSize,
                         separate ? plane : -1);
          ASSERT_GE(TIFFWriteTile(out, tile.data(), left, top, 0,
                                  static_cast<uint16_t>(plane)),
                    0);
        }
      }
    }
  } else {
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
    // Rows start on a byte boundary, so below 8 bits the length is rounded up: 10 pixels of 1 bit
    // take (10 + 7) / 8 = 2 bytes. For 10 pixels of 3 samples with 16 bits it is 10 * 3 * 2 = 60.
    const size_t rowBytes =
        layout.bitsPerSample >= 8
            ? static_cast<size_t>(layout.width) * layout.samplesPerPixel *
                  (layout.bitsPerSample / 8u)
            : (static_cast<size_t>(layout.width) * layout.samplesPerPixel *
                   layout.bitsPerSample +
               7) /
                  8;
    for (int plane = 0; plane < planes; ++plane) {
      for (uint32_t row = 0; row < layout.height; ++row) {
        // The row is copied in both cases because libtiff may swap bytes within the buffer it is
        // given, and `layout` is const.
        std::vector<uint8_t> line =
            separate ? cutSamples(layout, row, 0, 1, layout.width, plane)
                     : std::vector<uint8_t>(
                           layout.samples.begin() +
                               static_cast<long>(row * rowBytes),
                           layout.samples.begin() +
                               static_cast<long>((row + 1) * rowBytes));
        ASSERT_GE(TIFFWriteScanline(out, line.data(), row,
                                    static_cast<uint16_t>(plane)),
                  0);
      }
    }
  }
}

// Fills in what follows from the image and leaves the other fields at their initial values, so a
// test can change single ones before it calls writeTiff.
TiffLayout tiffLayoutOf(const Image& image, uint16_t photometric) {
  TiffLayout layout;
  layout.width = static_cast<uint32_t>(image.width);
  layout.height = static_cast<uint32_t>(image.height);
  layout.samplesPerPixel = static_cast<uint16_t>(image.channels);
  layout.photometric = photometric;
  layout.samples = image.samples;
  return layout;
}

// Expects contiguous samples of 8 bits, the one form that fits an Image directly. Rows after the
// first unreadable one stay zero.
TiffFile readTiff(const std::string& path) {
  TiffFile file;
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r"));
  if (!tiff) {
    ADD_FAILURE() << "libtiff cannot open " << path;
    return file;
  }
  TIFF* in = tiff.get();
  uint32_t width = 0;
  uint32_t height = 0;
  uint16_t samples = 1;
  uint16_t planar = PLANARCONFIG_CONTIG;
  TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
  // The Defaulted form supplies the standard's value when a tag is absent. Plain TIFFGetField
  // leaves its variable untouched, so for a missing ink set or resolution the field of `file`
  // keeps its initial value.
  TIFFGetFieldDefaulted(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(in, TIFFTAG_BITSPERSAMPLE, &file.bitsPerSample);
  TIFFGetFieldDefaulted(in, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &file.photometric);
  TIFFGetFieldDefaulted(in, TIFFTAG_COMPRESSION, &file.compression);
  TIFFGetField(in, TIFFTAG_INKSET, &file.inkSet);
  TIFFGetField(in, TIFFTAG_XRESOLUTION, &file.xResolution);
  TIFFGetField(in, TIFFTAG_YRESOLUTION, &file.yResolution);
  TIFFGetField(in, TIFFTAG_RESOLUTIONUNIT, &file.resolutionUnit);
  EXPECT_EQ(file.bitsPerSample, 8) << path;
  EXPECT_EQ(planar, PLANARCONFIG_CONTIG) << path;
  file.image.width = static_cast<int32_t>(width);
  file.image.height = static_cast<int32_t>(height);
  file.image.channels = samples;
  const size_t rowBytes = static_cast<size_t>(width) * samples;
  EXPECT_EQ(static_cast<size_t>(TIFFScanlineSize64(in)), rowBytes) << path;
  file.image.samples.resize(rowBytes * height);
  for (uint32_t row = 0; row < height; ++row) {
    if (TIFFReadScanline(in, file.image.samples.data() + row * rowBytes, row,
                         0) < 0) {
      ADD_FAILURE() << path << ": cannot read row " << row;
      break;
    }
  }
  return file;
}

// Pixels per inch: units of 0 mean that the size is in millimetres, any other value counts as
// inches. 600 pixels over 50.8 mm are 600 / 2 = 300.
double SctFile::xResolution() const {
  return pixelsPerLine / (units == 0 ? widthInUnits / 25.4 : widthInUnits);
}

double SctFile::yResolution() const {
  return lines / (units == 0 ? heightInUnits / 25.4 : heightInUnits);
}

// Reads fixed header fields from the first 2048 bytes and takes the rest as samples. A shorter
// file fails the test and returns at once, as the offsets below rely on that size. Text without a
// number makes std::stod or std::stoi throw.
SctFile readSct(const std::string& path) {
  const std::vector<uint8_t> bytes = readBytes(path);
  SctFile file;
  EXPECT_GE(bytes.size(), 2048u) << path;
  if (bytes.size() < 2048) return file;
  EXPECT_EQ(bytes[80], 'C') << path;
  EXPECT_EQ(bytes[81], 'T') << path;
  const auto text = [&](size_t offset, size_t length) {
    return std::string(bytes.begin() + static_cast<long>(offset),
                       bytes.begin() + static_cast<long>(offset + length));
  };
  // c_str() ends the name at the first NUL, if there is one among the 80 bytes; spaces that fill
  // the field are kept.
  file.name = text(0, 80).c_str();
  file.units = bytes[1024];
  file.separations = bytes[1025];
  file.mask[0] = bytes[1026];
  file.mask[1] = bytes[1027];
  // Each number is a "+" and a fixed count of characters, one right after the other: the height's
  // sign at 1028 and its 13 characters from 1029 lead to the next sign at 1042.
  EXPECT_EQ(bytes[1028], '+');
  EXPECT_EQ(bytes[1042], '+');
  EXPECT_EQ(bytes[1056], '+');
  EXPECT_EQ(bytes[1068], '+');
  file.heightInUnits = std::stod(text(1029, 13));
  file.widthInUnits = std::stod(text(1043, 13));
  file.lines = std::stoi(text(1057, 11));
  file.pixelsPerLine = std::stoi(text(1069, 11));
  file.data.assign(bytes.begin() + 2048, bytes.end());

  const auto lines = static_cast<size_t>(file.lines);
  const auto width = static_cast<size_t>(file.pixelsPerLine);
  const auto planes = static_cast<size_t>(file.separations);
  const size_t unpadded = planes * lines * width;
  const size_t padded = planes * lines * (width + 1);
  // Whether each line of a separation ends with an extra byte is told from the data size alone.
  // With 4 separations, 2 lines and 3 pixels a line, 24 bytes are unpadded and 4 * 2 * 4 = 32 are
  // padded.
  file.padded = file.data.size() != unpadded;
  EXPECT_TRUE(file.data.size() == unpadded || file.data.size() == padded)
      << path << ": " << file.data.size() << " data bytes";
  if (!file.padded && file.data.size() != unpadded) return file;
  // When the size fits neither form, the image stays empty, because sample positions could not be
  // worked out.
  if (file.padded && file.data.size() != padded) return file;
  const size_t planeLine = file.padded ? width + 1 : width;
  file.image.width = file.pixelsPerLine;
  file.image.height = file.lines;
  file.image.channels = file.separations;
  for (size_t row = 0; row < lines; ++row) {
    for (size_t column = 0; column < width; ++column) {
      for (size_t plane = 0; plane < planes; ++plane) {
        // A row is stored as one line for each separation, and this puts the values of a pixel
        // side by side. With 4 separations and lines of 4 bytes, row 1 of plane 2 starts at (1 * 4
        // + 2) * 4 = 24. The padding byte is never reached, as `column` stays below `width`.
        file.image.samples.push_back(
            file.data[(row * planes + plane) * planeLine + column]);
      }
    }
  }
  return file;
}

// Reads one object on one line and gives each value as text, so the number 5 and the string "5"
// look the same. Nested objects and true or false are not accepted and fail the test.
std::map<std::string, std::string> parseJsonObject(const std::string& line) {
  std::map<std::string, std::string> members;
  size_t position = 0;
  auto fail = [&](const char* what) {
    ADD_FAILURE() << "bad JSON (" << what << ") at " << position << ": "
                  << line;
    // Moving to the end of the line ends the loops that follow, so parsing stops after bad input.
    position = line.size();
  };
  auto readString = [&]() -> std::string {
    std::string text;
    if (line[position] != '"') {
      fail("string expected");
      return text;
    }
    ++position;
    while (position < line.size() && line[position] != '"') {
      // An escape keeps the character after the backslash as it is: \" gives a quote, which does
      // not end the string, and \n gives the letter n.
      if (line[position] == '\\' && position + 1 < line.size()) ++position;
      text += line[position++];
    }
    if (position >= line.size()) fail("unterminated string");
    ++position;
    return text;
  };
  if (line.empty() || line[0] != '{') {
    fail("object expected");
    return members;
  }
  position = 1;
  while (position < line.size() && line[position] != '}') {
    const std::string key = readString();
    if (position >= line.size() || line[position] != ':') {
      fail("colon expected");
      break;
    }
    ++position;
    std::string value;
    if (line[position] == '"') {
      value = readString();
    } else if (line[position] == '[') {
      // An array of strings, its members one a line.
      ++position;
      while (position < line.size() && line[position] != ']') {
        if (!value.empty()) value += "\n";
        value += readString();
        if (position < line.size() && line[position] == ',') ++position;
      }
      ++position;
    } else {
      if (line.compare(position, 4, "null") == 0) {
        value = "null";
        position += 4;
      }
      // Collects the characters a number may contain without checking their order, so -1.5e3 stays
      // as written and the comparison is one of text.
      while (position < line.size() &&
             std::string_view("-+.eE0123456789").find(line[position]) !=
                 std::string_view::npos) {
        value += line[position++];
      }
      if (value.empty()) fail("number expected");
    }
    // A repeated key fails the test, and the later value then replaces the earlier one.
    EXPECT_EQ(members.count(key), 0u) << "duplicate member " << key;
    members[key] = value;
    if (position < line.size() && line[position] == ',') ++position;
  }
  // The closing brace must be the last character, so even a line end after it fails the test.
  if (position + 1 != line.size()) fail("text after the object");
  return members;
}

// Returns what follows "): " on the first fitting line. For input a.tif and output b.sct, the line
// "sct: a.tif -> b.sct (x): y" gives "y". Without such a line the result is empty, and the test is
// not failed here.
std::optional<std::string> verboseAccount(const std::string& err,
                                          const std::string& input,
                                          const std::string& output) {
  const std::string prefix = "sct: " + input + " -> " + output + " (";
  for (const std::string& line : lines(err)) {
    if (line.rfind(prefix, 0) != 0) continue;
    // The search starts after the prefix, so a "): " within the file names is not taken for the
    // end of the brackets.
    const size_t account = line.find("): ", prefix.size());
    if (account != std::string::npos) return line.substr(account + 3);
  }
  return std::nullopt;
}

// A final line end adds no empty entry, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) result.push_back(line);
  return result;
}

std::string grouped(uint64_t value) {
  std::string digits = std::to_string(value);
  // Works from the right, so a comma already inserted never shifts the places still to come:
  // 1234567 becomes 1234,567 and then 1,234,567. Up to three digits stay as they are.
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// Holds the whole line with its line end, so it can be compared with or joined to complete error
// output.
std::string assumedResolutionNote(const std::string& output) {
  return "sct: " + output +
         ": note: the input states no resolution; 72 ppi assumed "
         "(--resolution sets one)\n";
}

// Each test gets a folder of its own, so tests running at the same time do not meet. mkdtemp
// writes the name into `pattern`, and folder_ is set only after it succeeds.
void CliTest::SetUp() {
  std::string pattern = "/tmp/sct-cli-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  folder_ = pattern;
}

// The overload with an error code does not report failures by throwing, so trouble in cleaning up
// does not fail a test.
void CliTest::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

}  // namespace cli_test
