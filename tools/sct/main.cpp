// sct: the command-line host of the SCT filter module. It parses arguments,
// calls the host library and prints; everything about SCT itself happens in
// the module.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "convert.h"
#include "errors.h"
#include "host/kernel/host_services.h"
#include "host/status.h"
#include "module.h"
#include "sct_files.h"
#include "testcard.h"

#ifndef SCT_VERSION
#define SCT_VERSION "unknown"
#endif

namespace {

enum ExitStatus { kExitSuccess = 0, kExitFileFailed = 1, kExitUsage = 2 };

constexpr const char* kOverview =
    "usage: sct COMMAND [OPTIONS] ARGUMENTS\n"
    "\n"
    "Reads and writes Scitex CT (SCT) images through the SCT filter module.\n"
    "\n"
    "Commands:\n"
    "  info [--json] FILE...         describe SCT files\n"
    "  convert IN OUT                convert between SCT and PNG, PPM, PGM, "
    "PNM\n"
    "  testcard [--width W] [--height H] OUT\n"
    "                                draw a test picture\n"
    "  help [COMMAND]                show this text or a command's help\n"
    "\n"
    "Options for every command:\n"
    "  --module PATH   the filter module to load (default: "
    "../lib/sctfilter.so\n"
    "                  beside the sct executable)\n"
    "  --help, -h      show help\n"
    "  --version       show the version\n"
    "\n"
    "Exit status:\n"
    "  0  every file was handled\n"
    "  1  a file failed (its message names it) or the module could not load\n"
    "  2  usage error\n";

constexpr const char* kInfoHelp =
    "usage: sct info [--json] [--module PATH] FILE...\n"
    "\n"
    "Asks the module's probe about each FILE and prints one line per file:\n"
    "  photo.sct: 640 x 480, 24 bits per pixel, 4762 x 4572 pixels per inch,"
    " 921600 image bytes\n"
    "or why the file is not accepted:\n"
    "  photo.sct: not a valid SCT header (FLT_ERR_INVALID_FORMAT, -9)\n"
    "\n"
    "  --json   one JSON object per line and file: \"file\" and \"status\", "
    "then\n"
    "           \"format\", \"width\", \"height\", \"bitsPerPixel\", "
    "\"imageBytes\",\n"
    "           \"xResolution\", \"yResolution\" when accepted, or \"error\" "
    "(the\n"
    "           code's name) and \"message\" when not. A file the host cannot\n"
    "           open has status -10, FLT_ERR_FILE_OPEN.\n"
    "\n"
    "Exit status: 0 when every file was accepted, 1 when any was not, 2 for a\n"
    "usage error.\n";

constexpr const char* kConvertHelp =
    "usage: sct convert [--module PATH] IN OUT\n"
    "\n"
    "Converts IN to OUT, each format chosen by the file's extension:\n"
    "  .sct            through the filter module (gray, RGB or CMYK to read;\n"
    "                  saved as RGB)\n"
    "  .png            8-bit gray or RGB; 16-bit samples are reduced to 8 "
    "bits\n"
    "                  and an alpha channel is dropped with a note\n"
    "  .ppm            binary PPM (P6); PPM and PGM of any kind are read\n"
    "  .pgm            binary PGM (P5), gray images only\n"
    "  .pnm            PGM for gray images, PPM for colour\n"
    "A PNG written from SCT carries the file's resolution. OUT appears only\n"
    "when it is complete; on failure nothing is left behind.\n"
    "\n"
    "Exit status: 0 on success, 1 when the conversion failed, 2 for a usage\n"
    "error.\n";

constexpr const char* kTestcardHelp =
    "usage: sct testcard [--width W] [--height H] [--module PATH] OUT\n"
    "\n"
    "Draws a test picture of W x H pixels (default 640 x 480): eight colour\n"
    "bars above gray, red, green and blue ramps. OUT is written by its\n"
    "extension: .sct through the filter module's writer, .png, .ppm, .pgm\n"
    "or .pnm through the tool's own writers.\n"
    "\n"
    "Exit status: 0 on success, 1 when writing failed, 2 for a usage error.\n";

constexpr const char* kHelpHelp =
    "usage: sct help [COMMAND]\n"
    "\n"
    "Shows the overview, or the help of COMMAND (info, convert, testcard).\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Command {
  const char* name;
  const char* help;
  std::vector<std::string_view> flags;         // options without a value
  std::vector<std::string_view> valueOptions;  // options followed by a value
};

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"info", kInfoHelp, {"--json"}, {}},
      {"convert", kConvertHelp, {}, {}},
      {"testcard", kTestcardHelp, {}, {"--width", "--height"}},
      {"help", kHelpHelp, {}, {}},
  };
  return table;
}

const Command* findCommand(std::string_view name) {
  for (const Command& command : commands()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

bool contains(const std::vector<std::string_view>& names,
              std::string_view name) {
  for (const std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

// A command's words, sorted into the options every command shares, the
// command's own options and the files.
struct Arguments {
  std::string modulePath;
  bool help = false;
  std::vector<std::string> flags;
  std::vector<std::pair<std::string, std::string>> values;  // in order
  std::vector<std::string> positionals;
};

bool isOption(const std::string& word) {
  return word.size() > 1 && word[0] == '-';
}

Arguments parseArguments(const Command& command,
                         const std::vector<std::string>& words,
                         std::string modulePath) {
  Arguments arguments;
  arguments.modulePath = std::move(modulePath);
  bool optionsEnded = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (optionsEnded || !isOption(word)) {
      arguments.positionals.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    if (word == "--help" || word == "-h") {
      arguments.help = true;
      continue;
    }
    // --name=value is --name value.
    const size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    const bool takesValue =
        name == "--module" || contains(command.valueOptions, name);
    if (!takesValue) {
      if (equals != std::string::npos || !contains(command.flags, name)) {
        throw UsageError(std::string(command.name) + ": unknown option '" +
                         word + "'");
      }
      arguments.flags.push_back(name);
      continue;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = word.substr(equals + 1);
    } else if (i + 1 < words.size()) {
      value = words[++i];
    } else {
      throw UsageError(name + " needs a value");
    }
    if (name == "--module") {
      arguments.modulePath = value;
    } else {
      arguments.values.emplace_back(name, value);
    }
  }
  return arguments;
}

// Parses a positive pixel count for --width and --height.
int32_t pixelCount(const std::string& option, const std::string& text) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw UsageError(option + " needs a whole number of pixels, not '" + text +
                     "'");
  }
  const long value = std::stol(text);
  if (value < 1 || value > 1000000) {
    throw UsageError(option + " must be between 1 and 1000000");
  }
  return static_cast<int32_t>(value);
}

void printNote(const std::string& path, const std::string& note) {
  fprintf(stderr, "sct: %s: note: %s\n", path.c_str(), note.c_str());
}

void printFileError(const sct::FileError& error) {
  fprintf(stderr, "sct: %s\n", error.what());
}

// Loads the module on first use.
class LazyModule {
 public:
  explicit LazyModule(std::string path) : path_(std::move(path)) {}
  const sct::FilterModule& get() {
    if (!module_) {
      module_ = sct::FilterModule::open(
          path_.empty() ? sct::FilterModule::defaultPath() : path_);
    }
    return *module_;
  }
  sct::ModuleSource source() {
    return [this]() -> const sct::FilterModule& { return get(); };
  }

 private:
  std::string path_;
  std::unique_ptr<sct::FilterModule> module_;
};

// ---------------------------------------------------------------------------
// info

std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x", byte);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string infoText(const std::string& path, const sct::ProbeResult& probe) {
  if (!probe.accepted()) return path + ": " + probe.problem;
  const FltFileInfo& info = probe.info;
  return path + ": " + std::to_string(info.width) + " x " +
         std::to_string(info.height) + ", " +
         std::to_string(info.bitsPerPixel) + " bits per pixel, " +
         std::to_string(info.xResolution) + " x " +
         std::to_string(info.yResolution) + " pixels per inch, " +
         std::to_string(fltUInt64Get(info.imageBytes)) + " image bytes";
}

std::string infoJson(const std::string& path, const sct::ProbeResult& probe) {
  std::string json = "{\"file\":" + jsonString(path) +
                     ",\"status\":" + std::to_string(probe.status);
  if (probe.accepted()) {
    const FltFileInfo& info = probe.info;
    json += ",\"format\":" + std::to_string(info.format) +
            ",\"width\":" + std::to_string(info.width) +
            ",\"height\":" + std::to_string(info.height) +
            ",\"bitsPerPixel\":" + std::to_string(info.bitsPerPixel) +
            ",\"imageBytes\":" + std::to_string(fltUInt64Get(info.imageBytes)) +
            ",\"xResolution\":" + std::to_string(info.xResolution) +
            ",\"yResolution\":" + std::to_string(info.yResolution);
  } else {
    // The module's codes have their text in the table; a file the host
    // could not open carries the system's reason.
    const std::string message =
        probe.moduleAsked ? fltStatusText(probe.status) : probe.problem;
    json += ",\"error\":" + jsonString(fltStatusName(probe.status)) +
            ",\"message\":" + jsonString(message);
  }
  return json + "}";
}

int runInfo(const Arguments& arguments) {
  const bool json = std::find(arguments.flags.begin(), arguments.flags.end(),
                              "--json") != arguments.flags.end();
  if (arguments.positionals.empty()) throw UsageError("info: no FILE given");
  LazyModule module(arguments.modulePath);
  const sct::FilterModule& loaded = module.get();
  int status = kExitSuccess;
  for (const std::string& path : arguments.positionals) {
    const sct::ProbeResult probe = sct::probeSct(loaded, path);
    const std::string line =
        json ? infoJson(path, probe) : infoText(path, probe);
    printf("%s\n", line.c_str());
    if (!probe.accepted()) status = kExitFileFailed;
  }
  return status;
}

// ---------------------------------------------------------------------------
// convert and testcard

int runConvert(const Arguments& arguments) {
  if (arguments.positionals.size() != 2) {
    throw UsageError("convert needs exactly two files, IN and OUT");
  }
  LazyModule module(arguments.modulePath);
  try {
    sct::convertFile(module.source(), arguments.positionals[0],
                     arguments.positionals[1], printNote);
  } catch (const sct::FileError& error) {
    printFileError(error);
    return kExitFileFailed;
  }
  return kExitSuccess;
}

int runTestcard(const Arguments& arguments) {
  int32_t width = 640;
  int32_t height = 480;
  for (const auto& [name, value] : arguments.values) {
    (name == "--width" ? width : height) = pixelCount(name, value);
  }
  if (arguments.positionals.size() != 1) {
    throw UsageError("testcard needs exactly one file, OUT");
  }
  const std::string& path = arguments.positionals[0];
  LazyModule module(arguments.modulePath);
  try {
    sct::requireOutputFormat(path);
    sct::Picture picture;
    picture.bitmap = sct::drawTestcard(width, height);
    if (!picture.bitmap) {
      throw sct::FileError(path, "image too large for memory (" +
                                     std::to_string(width) + " x " +
                                     std::to_string(height) + ")");
    }
    sct::writePicture(module.source(), picture, path);
  } catch (const sct::FileError& error) {
    printFileError(error);
    return kExitFileFailed;
  }
  return kExitSuccess;
}

// ---------------------------------------------------------------------------

int runHelp(const Arguments& arguments) {
  if (arguments.positionals.empty()) {
    fputs(kOverview, stdout);
    return kExitSuccess;
  }
  const Command* command = findCommand(arguments.positionals[0]);
  if (command == nullptr || arguments.positionals.size() > 1) {
    throw UsageError("help: unknown command '" + arguments.positionals[0] +
                     "'");
  }
  fputs(command->help, stdout);
  return kExitSuccess;
}

int run(const std::vector<std::string>& words) {
  // Options before the command: --help, --version, --module PATH.
  size_t next = 0;
  std::string modulePath;
  while (next < words.size() && isOption(words[next])) {
    const std::string& word = words[next];
    if (word == "--help" || word == "-h") {
      fputs(kOverview, stdout);
      return kExitSuccess;
    }
    if (word == "--version") {
      printf("sct %s\n", SCT_VERSION);
      return kExitSuccess;
    }
    if (word == "--module") {
      if (next + 1 >= words.size()) throw UsageError("--module needs a PATH");
      modulePath = words[next + 1];
      next += 2;
    } else if (word.rfind("--module=", 0) == 0) {
      modulePath = word.substr(9);
      ++next;
    } else {
      throw UsageError("unknown option '" + word + "'");
    }
  }
  if (next >= words.size()) throw UsageError("no COMMAND given");
  const std::string& name = words[next];
  const Command* command = findCommand(name);
  if (command == nullptr) throw UsageError("unknown command '" + name + "'");
  const Arguments arguments = parseArguments(
      *command,
      std::vector<std::string>(words.begin() + static_cast<long>(next) + 1,
                               words.end()),
      modulePath);
  if (arguments.help) {
    fputs(command->help, stdout);
    return kExitSuccess;
  }
  const std::string_view commandName = command->name;
  if (commandName == "info") return runInfo(arguments);
  if (commandName == "convert") return runConvert(arguments);
  if (commandName == "testcard") return runTestcard(arguments);
  return runHelp(arguments);
}

// Debug builds show what a run left behind in the kernel's tracker.
void reportLeaks() {
#ifndef NDEBUG
  if (!hostMemoryIsClean()) hostPrintMemoryReport(stderr);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  int status = kExitSuccess;
  try {
    status = run(words);
  } catch (const UsageError& error) {
    fprintf(stderr, "sct: %s\nTry 'sct --help'.\n", error.what());
    status = kExitUsage;
  } catch (const sct::ModuleError& error) {
    fprintf(stderr, "sct: %s\n", error.what());
    status = kExitFileFailed;
  } catch (const sct::FileError& error) {
    printFileError(error);
    status = kExitFileFailed;
  } catch (const std::exception& error) {
    fprintf(stderr, "sct: %s\n", error.what());
    status = kExitFileFailed;
  }
  fflush(stdout);
  reportLeaks();
  return status;
}
