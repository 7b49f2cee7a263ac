// sct: the command line over libsct. It parses arguments, checks that they
// go together, calls the library and prints; everything about the formats
// happens in the library, and everything about SCT in its filter module.
#include <sct/sct.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

enum ExitStatus { kExitSuccess = 0, kExitFileFailed = 1, kExitUsage = 2 };

constexpr const char* kOverview =
    "usage: sct COMMAND [OPTIONS] ARGUMENTS\n"
    "\n"
    "Reads and writes Scitex CT (SCT) images through the SCT filter module.\n"
    "\n"
    "Commands:\n"
    "  info [--json] FILE...         describe SCT files\n"
    "  convert [OPTIONS] IN OUT      convert between SCT, TIFF, PNG, JPEG, "
    "PPM,\n"
    "                                PGM, PNM;"
    " \"-\" is standard input or output\n"
    "  convert --to FORMAT [OPTIONS] FILE...\n"
    "                                convert many files at once, on every "
    "core\n"
    "  testcard [--width W] [--height H] [--model MODEL] OUT\n"
    "                                draw a test picture\n"
    "  thumbnail [--size N] IN OUT   a small PNG of IN, for file managers\n"
    "  help [COMMAND]                show this text or a command's help\n"
    "\n"
    "Options for every command:\n"
    "  --module PATH   the filter module to load (default: "
    "../lib/sct/sctfilter.so\n"
    "                  beside the sct executable)\n"
    "  --help, -h      show help\n"
    "  --version       show the version, the module and the libraries in use\n"
    "                  (also after a COMMAND)\n"
    "\n"
    "Exit status:\n"
    "  0  every file was handled\n"
    "  1  a file failed (its message names it) or the module could not load\n"
    "  2  usage error, or a colour profile that cannot be used (then no file\n"
    "     is touched)\n";

constexpr const char* kInfoHelp =
    "usage: sct info [--json] [--lenient] [--layout LINES] [--module PATH] "
    "FILE...\n"
    "\n"
    "Asks the module's probe about each FILE and prints one line per file:\n"
    "  photo.sct: 640 x 480, 24 bits per pixel, 300 x 300 pixels per inch,"
    " 921600\n"
    "  image bytes, CMYK (4 separations), 54.2 x 40.6 mm (2.13 x 1.60 in),"
    " data\n"
    "  area unpadded lines, complete\n"
    "The colour model is gray, RGB or CMYK: CMYK files need --keep-cmyk to "
    "stay\n"
    "CMYK in a TIFF. The size on paper is the header's own. The data area is\n"
    "read as unpadded or padded lines, then \"complete\", \"1,928 trailing "
    "bytes\n"
    "(ignored)\" or \"1,234 bytes short: rows from 812 are black\" (such a "
    "file\n"
    "converts only with --allow-truncated). A data area of neither exact "
    "size\n"
    "is told apart by its pad places and how its lines agree.\n"
    "Everything up to \"image bytes\" keeps its form, for scripts. A file "
    "that is\n"
    "not accepted is named on standard error with the check that failed:\n"
    "  sct: photo.sct: not an SCT file: units byte is 2 (0 is millimetres, 1 "
    "inches)\n"
    "and a picture of another format with what it is:\n"
    "  sct: photo.png: a PNG image, not SCT; `sct convert` reads it\n"
    "FILE - reads standard input (once), named \"standard input\".\n"
    "\n"
    "  --json   one JSON object per line and file: \"file\" and \"status\", "
    "then\n"
    "           \"format\", \"width\", \"height\", \"bitsPerPixel\", "
    "\"imageBytes\",\n"
    "           \"xResolution\", \"yResolution\", \"separations\", "
    "\"colorModel\",\n"
    "           \"units\" (\"mm\" or \"in\"), \"widthInches\", "
    "\"heightInches\", \"name\",\n"
    "           \"dataBytes\", \"expectedDataBytes\", \"layout\" "
    "(\"unpadded\",\n"
    "           \"padded\", \"trailing\" or \"short\") and "
    "\"missingBytes\" when\n"
    "           accepted, or \"error\" (the code's name) and \"message\" "
    "when\n"
    "           not, on standard output, with \"detectedFormat\" (\"PNG\", "
    "\"TIFF\",\n"
    "           \"JPEG\" or \"Netpbm\") for a picture of another format. A "
    "file\n"
    "           the host cannot open has status -10, FLT_ERR_FILE_OPEN.\n"
    "           Accepted files add \"lines\" (\"unpadded\" or \"padded\"),\n"
    "           \"lineEvidence\", \"trailingBytes\" and \"deviations\";\n"
    "           refused ones \"refusedOffset\".\n"
    "  --lenient  accept what leaves the pixels unambiguous: a units byte\n"
    "           other than 0 or 1 (millimetres), a separation mask that\n"
    "           disagrees with the count (the count decides), a number\n"
    "           field without its \"+\"; each is a note naming the byte\n"
    "  --layout padded|unpadded\n"
    "           read the lines so, whatever the data area says\n"
    "\n"
    "Exit status: 0 when every file was accepted, 1 when any was not, 2 for a\n"
    "usage error.\n";

constexpr const char* kConvertHelp =
    "usage: sct convert [OPTIONS] IN OUT\n"
    "       sct convert --to FORMAT [--out-dir DIR] [OPTIONS] FILE...\n"
    "\n"
    "Converts IN to OUT. IN is read by its content (the extension only\n"
    "breaks a tie; a disagreement gets a note), OUT is written by its\n"
    "extension or --format:\n"
    "  .sct, .ct       through the filter module: gray, RGB or CMYK, read "
    "and\n"
    "                  written as what the image is\n"
    "  .tif, .tiff     8-bit gray, RGB or CMYK; read: 8- "
    "and\n"
    "                  16-bit gray, RGB, RGBA and CMYK in strips or tiles, "
    "and\n"
    "                  palette, bilevel and other kinds libtiff renders\n"
    "  .png            8-bit gray or RGB; 16-bit samples are reduced to 8 "
    "bits\n"
    "                  and an alpha channel is dropped with a note (or laid\n"
    "                  over --background)\n"
    "  .ppm            binary PPM (P6); PPM and PGM of any kind are read\n"
    "  .pgm            binary PGM (P5), gray images only\n"
    "  .pnm            PGM for gray images, PPM for colour\n"
    "  .jpg, .jpeg     8-bit gray, RGB or CMYK (Adobe's inverted CMYK with "
    "its\n"
    "                  APP14 marker) at --quality; read: the same, plain CMYK\n"
    "                  too; an EXIF orientation is noted, not applied\n"
    "IN \"-\" reads standard input; OUT \"-\" writes standard output and "
    "needs\n"
    "--format FORMAT (or write it FORMAT:-, as in png:-).\n"
    "An SCT file keeps what the input is: gray one separation, RGB three, "
    "CMYK\n"
    "(a CMYK TIFF, JPEG or SCT) four holding exactly its inks, as TIFF and\n"
    "JPEG keep them too; it is written at the input's resolution rounded to\n"
    "whole pixels per inch, or 72 without one (with a note). PNG, TIFF and\n"
    "JPEG written from SCT carry the resolution its sizes give, within 0.01\n"
    "of a whole number that number, else as nearly as the format holds it\n"
    "(TIFF exactly). In PNG and Netpbm CMYK becomes RGB (see Colour below).\n"
    "An SCT input whose data ends before its last row is refused. OUT\n"
    "appears only when it is complete; on failure nothing is left behind.\n"
    "\n"
    "With --to, every FILE becomes a file of FORMAT (sct, ct, tif, tiff, png,"
    "\n"
    "jpg, jpeg, ppm, pgm, pnm) of the same name with the new extension, beside"
    "\n"
    "it or in DIR; a batch reads named files only, not \"-\".\n"
    "One file that fails fails alone; the others go on. A summary ends the "
    "run.\n"
    "\n"
    "Options:\n"
    "  --to FORMAT          convert every FILE to FORMAT\n"
    "  --format FORMAT      write OUT as FORMAT whatever its name\n"
    "  --out-dir DIR        put the outputs in DIR (made when missing)\n"
    "  -j N, --jobs N       N conversions at once (default: one per core)\n"
    "  --no-clobber         keep an existing output and skip its input\n"
    "                       (otherwise an existing output is replaced; an "
    "input\n"
    "                       file is never overwritten)\n"
    "  --keep-cmyk          CMYK stays CMYK (what SCT, TIFF and JPEG output "
    "do\n"
    "                       by themselves); refuses any other output\n"
    "  --resolution PPI     pixels per inch for SCT, PNG, TIFF and JPEG "
    "outputs\n"
    "  --resolution XxY     instead of the input's, 1 to 100000\n"
    "  --allow-truncated    convert an SCT file whose data ends early, its\n"
    "                       missing rows black\n"
    "  --name TEXT          the SCT header's name field (at most 79 bytes);\n"
    "                       default: the output's file name, without its\n"
    "                       folder (nothing for standard output)\n"
    "  --lenient            read SCT headers leniently (see sct help info)\n"
    "  --layout LINES       read SCT lines as padded or unpadded, whatever\n"
    "                       the data area says (-v tells what it said)\n"
    "  --quality Q          JPEG quality from 1 to 100 (default 90)\n"
    "  --sampling S         JPEG chroma sampling: 444, 422 or 420 (default:\n"
    "                       444 from quality 90 up, 420 below)\n"
    "  --compression KIND   TIFF compression: none, deflate (default; also\n"
    "                       called zip) or lzw\n"
    "  --compression-level N\n"
    "                       PNG and deflate TIFF: 1 (fastest) to 9 "
    "(smallest),\n"
    "                       default 6\n"
    "\n"
    "Colour: every input's colours are in its embedded profile, else in\n"
    "--input-profile, else sRGB (RGB and gray) or the plain ink formula\n"
    "(CMYK). CMYK stays CMYK wherever the output holds it (SCT, TIFF, JPEG);\n"
    "every change of colour space is a note naming both ends, once for a\n"
    "batch when every file shares it.\n"
    "  --separate PROFILE   RGB and gray become CMYK through PROFILE, a CMYK\n"
    "                       output profile such as a press's (SCT, TIFF or\n"
    "                       JPEG output, the profile embedded in TIFF and "
    "JPEG)\n"
    "  --rgb                RGB output from CMYK or gray (SCT, TIFF, JPEG)\n"
    "  --gray               gray output from RGB or CMYK: through their\n"
    "                       profiles where there are any, by luminance weights\n"
    "                       otherwise\n"
    "  --cmyk-profile FILE  ICC profile of the CMYK inks, instead of one the\n"
    "                       input embeds; embedded in CMYK TIFF and JPEG "
    "output\n"
    "  --rgb-profile FILE   ICC profile of the RGB output (default sRGB): "
    "CMYK\n"
    "                       becomes RGB in it, RGB in another profile is\n"
    "                       converted into it; embedded in PNG, TIFF and JPEG\n"
    "  --input-profile FILE the profile of inputs that embed none (gray, RGB "
    "or\n"
    "                       CMYK, for the inputs of its colour space)\n"
    "  --intent INTENT      perceptual (default), relative, saturation or\n"
    "                       absolute, for every conversion through profiles\n"
    "  --black-point-compensation\n"
    "                       map the source's black onto the destination's in\n"
    "                       every conversion through profiles\n"
    "  --ignore-embedded-profile\n"
    "                       neither use nor carry over a profile the input\n"
    "                       embeds\n"
    "  --background COLOUR  lay an alpha channel over COLOUR (white, black,\n"
    "                       gray, red, green, blue, yellow, cyan, magenta or\n"
    "                       #rrggbb) instead of dropping it (PNG input)\n"
    "\n"
    "  -q, --quiet          print errors only, not the notes of what a\n"
    "                       conversion changes or loses (colour conversions,\n"
    "                       16-bit samples, alpha, gray written as RGB)\n"
    "  -v, --verbose        also a line per file saying what was kept and "
    "what\n"
    "                       changed (colour model, resolution), the "
    "colour\n"
    "                       profiles' descriptions, and a "
    "summary\n"
    "                       after a single file too\n"
    "On a terminal a progress line shows files done, the current file and "
    "its\n"
    "rows, and the throughput. The conversions at once hold no more pixel\n"
    "memory than the machine has, or than SCT_MEMORY_LIMIT (bytes, or with "
    "K, M\n"
    "or G, as 512M) when the environment sets it.\n"
    "\n"
    "Exit status: 0 when every file was converted (or kept by --no-clobber),\n"
    "1 when any failed, 2 for a usage error, a profile that cannot be used or\n"
    "an SCT_MEMORY_LIMIT that is not a size (refused before any file is\n"
    "touched).\n";

constexpr const char* kTestcardHelp =
    "usage: sct testcard [--width W] [--height H] [--model MODEL]\n"
    "                    [--resolution PPI] [--format FORMAT] [--module PATH]"
    " OUT\n"
    "\n"
    "Draws a test picture of W x H pixels (default 640 x 480): eight bars "
    "above\n"
    "four ramps. MODEL rgb (the default) gives colour bars and gray, red, "
    "green\n"
    "and blue ramps; gray the same in gray; cmyk ink bars and cyan, "
    "magenta,\n"
    "yellow and black ramps, for .sct and .tif only. OUT is written by its\n"
    "extension or --format: .sct through the filter module's writer, .tif,\n"
    ".png, .jpg, .ppm, .pnm (and .pgm for the gray card) through the tool's\n"
    "own writers. OUT \"-\" (or FORMAT:-) is standard output. --resolution\n"
    "(PPI or XxY) goes into SCT, PNG, TIFF and JPEG files; an SCT file has 72\n"
    "without it.\n"
    "\n"
    "Exit status: 0 on success, 1 when writing failed, 2 for a usage error.\n";

constexpr const char* kThumbnailHelp =
    "usage: sct thumbnail [--size N] [--module PATH] IN OUT\n"
    "\n"
    "Writes OUT, a PNG no larger than N x N pixels (default 128), of any\n"
    "picture convert reads: its aspect kept, each pixel the average of\n"
    "those it covers; gray stays gray, CMYK becomes RGB by the plain\n"
    "formula. A picture that already fits is written at its own size.\n"
    "File managers call it through share/thumbnailers/sct.thumbnailer.\n"
    "\n"
    "Exit status: 0 on success, 1 when IN cannot be read or OUT written, 2\n"
    "for a usage error.\n";

constexpr const char* kHelpHelp =
    "usage: sct help [COMMAND]\n"
    "\n"
    "Shows the overview, or the help of COMMAND (info, convert, testcard).\n";

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The parser is our own rather than CLI11's: every message, the -j4 and
// --name=value forms and "the last value wins" are the tool's, and matching
// them byte for byte through CLI11 would take more code than this does.
struct Command {
  const char* name;
  const char* help;
  std::vector<std::string_view> flags;         // options without a value
  std::vector<std::string_view> valueOptions;  // options followed by a value
};

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"info", kInfoHelp, {"--json", "--lenient"}, {"--layout"}},
      {"convert",
       kConvertHelp,
       {"--keep-cmyk", "--rgb", "--allow-truncated", "--no-clobber",
        "--ignore-embedded-profile", "--quiet", "-q", "--verbose", "-v",
        "--lenient", "--gray", "--black-point-compensation"},
       {"--to", "--out-dir", "-j", "--jobs", "--compression", "--layout",
        "--name",
        "--compression-level", "--cmyk-profile", "--rgb-profile", "--intent",
        "--format", "--quality", "--resolution", "--separate",
        "--input-profile", "--background", "--sampling"}},
      {"testcard",
       kTestcardHelp,
       {},
       {"--width", "--height", "--format", "--model", "--resolution"}},
      {"thumbnail", kThumbnailHelp, {}, {"--size"}},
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
  bool version = false;
  std::vector<std::string> flags;
  std::vector<std::pair<std::string, std::string>> values;  // in order
  std::vector<std::string> positionals;
};

bool hasFlag(const Arguments& arguments, std::string_view flag) {
  return std::find(arguments.flags.begin(), arguments.flags.end(), flag) !=
         arguments.flags.end();
}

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
    if (word == "--version") {
      arguments.version = true;
      continue;
    }
    // -j4 is -j 4, as for make.
    if (word.size() > 2 && word.rfind("-j", 0) == 0 && word[2] != '=' &&
        contains(command.valueOptions, "-j")) {
      arguments.values.emplace_back("-j", word.substr(2));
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

// The value of `text` when it is 1 to `maxDigits` decimal digits and
// nothing else (no sign, no spaces), or nothing.
std::optional<long> digitsValue(const std::string& text, size_t maxDigits) {
  if (text.empty() || text.size() > maxDigits ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stol(text);
}

// The value of `text` when it is a whole number from `low` to `high`,
// written in no more digits than `high` has, or nothing.
std::optional<long> numberInRange(const std::string& text, long low,
                                  long high) {
  const std::optional<long> value =
      digitsValue(text, std::to_string(high).size());
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

// The value of `option`, a whole number from `low` to `high`; a usage error
// otherwise.
long numberOption(const std::string& option, const std::string& text,
                  long low, long high) {
  const std::optional<long> value = numberInRange(text, low, high);
  if (!value) {
    throw UsageError(option + " needs a number from " + std::to_string(low) +
                     " to " + std::to_string(high) + ", not '" + text + "'");
  }
  return *value;
}

// Parses a positive pixel count for --width and --height.
int32_t pixelCount(const std::string& option, const std::string& text) {
  const std::optional<long> value = digitsValue(text, 9);
  if (!value) {
    throw UsageError(option + " needs a whole number of pixels, not '" + text +
                     "'");
  }
  if (*value < 1 || *value > 1000000) {
    throw UsageError(option + " must be between 1 and 1000000");
  }
  return static_cast<int32_t>(*value);
}

// Parses --resolution: "300" for both axes or "300x600" (horizontal first),
// whole pixels per inch the SCT writer can hold exactly.
std::pair<int32_t, int32_t> resolutionOption(const std::string& text) {
  const auto axis = [&](const std::string& part) {
    const std::optional<long> value = numberInRange(part, 1, 100000);
    if (!value) {
      throw UsageError(
          "--resolution needs pixels per inch from 1 to 100000, as PPI or "
          "XxY, not '" +
          text + "'");
    }
    return static_cast<int32_t>(*value);
  };
  const size_t cross = text.find_first_of("xX");
  if (cross == std::string::npos) {
    const int32_t both = axis(text);
    return {both, both};
  }
  return {axis(text.substr(0, cross)), axis(text.substr(cross + 1))};
}

// The library's objects, freed when they go out of scope.
struct OptionsFree {
  void operator()(sct_options* options) const { sct_options_free(options); }
};
struct BatchFree {
  void operator()(sct_batch* batch) const { sct_batch_free(batch); }
};
struct ErrorFree {
  void operator()(sct_error* error) const { sct_error_free(error); }
};
struct TextFree {
  void operator()(char* text) const { sct_free(text); }
};
using Options = std::unique_ptr<sct_options, OptionsFree>;
using Batch = std::unique_ptr<sct_batch, BatchFree>;
using Error = std::unique_ptr<sct_error, ErrorFree>;
using Text = std::unique_ptr<char, TextFree>;

Options newOptions(const std::string& modulePath) {
  Options options(sct_options_new());
  if (!options) throw std::bad_alloc();
  sct_options_set_module(options.get(), modulePath.c_str());
  return options;
}

// A name as messages show it ("caf\xE9.sct").
std::string printable(const std::string& name) {
  const Text text(sct_printable_name(name.c_str()));
  return text ? std::string(text.get()) : name;
}

// "sct: FILE: problem", the library's message.
void printError(const Error& error) {
  fprintf(stderr, "sct: %s\n", sct_error_message(error.get()));
}

// ---------------------------------------------------------------------------
// info

std::optional<std::string> lastValue(
    const Arguments& arguments, std::initializer_list<std::string_view> names);

// --lenient and --layout, for info and convert alike.
void setSctReading(const Arguments& arguments, sct_options* options) {
  sct_options_set_lenient(options, hasFlag(arguments, "--lenient"));
  if (const auto layout = lastValue(arguments, {"--layout"})) {
    if (sct_options_set_line_layout(options, layout->c_str()) != SCT_OK) {
      throw UsageError("--layout is padded or unpadded, not '" + *layout +
                       "'");
    }
  }
}

// The deviations a lenient read accepted, said after the file's line.
void holdNote(void* context, const char* path, const char* note) {
  static_cast<std::vector<std::pair<std::string, std::string>>*>(context)
      ->emplace_back(path, note);
}

int runInfo(const Arguments& arguments) {
  const bool json = hasFlag(arguments, "--json");
  if (arguments.positionals.empty()) throw UsageError("info: no FILE given");
  // Standard input can be read once.
  if (std::count(arguments.positionals.begin(), arguments.positionals.end(),
                 "-") > 1) {
    throw UsageError("info: '-' (standard input) given more than once");
  }
  const Options options = newOptions(arguments.modulePath);
  setSctReading(arguments, options.get());
  std::vector<std::pair<std::string, std::string>> notes;
  sct_options_set_notes(options.get(), holdNote, &notes);
  int status = kExitSuccess;
  for (const std::string& path : arguments.positionals) {
    char* described = nullptr;
    sct_error* failure = nullptr;
    notes.clear();
    const sct_status result =
        sct_describe(path.c_str(), options.get(), json, &described, &failure);
    const Text text(described);
    const Error error(failure);
    if (result == SCT_ERROR_SETUP) {
      // No file can be described without the module.
      printError(error);
      return kExitFileFailed;
    }
    // A script reading --json gets one object per file; in text a failure
    // is a message like any other.
    if (json && text) {
      printf("%s\n", text.get());
    } else if (result == SCT_OK) {
      printf("%s\n", text.get());
      fflush(stdout);
      for (const auto& [file, note] : notes) {
        fprintf(stderr, "sct: %s: note: %s (--lenient)\n",
                printable(file).c_str(), note.c_str());
      }
    } else {
      fflush(stdout);  // in order with the lines of the files before it
      printError(error);
    }
    if (result != SCT_OK) status = kExitFileFailed;
  }
  return status;
}

// ---------------------------------------------------------------------------
// convert and testcard

// The last value given for any of `names`, or nothing.
std::optional<std::string> lastValue(
    const Arguments& arguments, std::initializer_list<std::string_view> names) {
  std::optional<std::string> value;
  for (const auto& [name, given] : arguments.values) {
    for (const std::string_view wanted : names) {
      if (name == wanted) value = given;
    }
  }
  return value;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// -j N, or 0 for the library's one per core.
unsigned workerCount(const std::optional<std::string>& text) {
  if (!text) return 0;
  const std::optional<long> count = numberInRange(*text, 1, 1024);
  if (!count) {
    throw UsageError("-j needs a number of conversions from 1 to 1024, not '" +
                     *text + "'");
  }
  return static_cast<unsigned>(*count);
}

// The extension --to FORMAT stands for: "tif" and ".TIF" give ".tif".
std::string extensionNamed(const std::string& option,
                           const std::string& format) {
  std::string extension = lowerCase(format);
  if (extension.empty() || extension[0] != '.') extension = "." + extension;
  if (sct_format_named(extension.c_str()) == SCT_FORMAT_UNKNOWN) {
    throw UsageError(option + ": unknown format '" + format +
                     "'; known: " + sct_format_extensions());
  }
  return extension;
}

// OUT and the format it is written in: "png:-" is standard output as PNG,
// --format FORMAT names the format of any OUT; otherwise the extension
// does. An OUT whose format cannot be told is a usage error.
std::pair<std::string, sct_format> outputNamed(const Arguments& arguments,
                                               std::string output) {
  std::optional<std::string> format = lastValue(arguments, {"--format"});
  const size_t colon = output.rfind(':');
  if (colon != std::string::npos && colon > 0 && output.substr(colon) == ":-") {
    const std::string named = output.substr(0, colon);
    extensionNamed(output, named);
    if (!format) format = named;
    output = "-";
  }
  if (format) {
    return {output,
            sct_format_named(extensionNamed("--format", *format).c_str())};
  }
  if (output == "-") {
    throw UsageError(
        "standard output needs its format: --format FORMAT, or FORMAT:- "
        "(png:-)");
  }
  sct_format named = SCT_FORMAT_UNKNOWN;
  sct_error* failure = nullptr;
  if (sct_output_format(output.c_str(), &named, &failure) != SCT_OK) {
    const Error error(failure);
    throw UsageError(std::string(sct_error_message(error.get())) +
                     " (or --format FORMAT)");
  }
  return {output, named};
}

int runConvert(const Arguments& arguments) {
  const std::optional<std::string> to = lastValue(arguments, {"--to"});
  const std::optional<std::string> outDirectory =
      lastValue(arguments, {"--out-dir"});
  const bool quiet = hasFlag(arguments, "--quiet") || hasFlag(arguments, "-q");
  const bool verbose =
      hasFlag(arguments, "--verbose") || hasFlag(arguments, "-v");
  if (quiet && verbose)
    throw UsageError("--quiet and --verbose exclude each other");

  const Options options = newOptions(arguments.modulePath);
  sct_options* const set = options.get();
  const Batch batch(sct_batch_new());
  if (!batch) throw std::bad_alloc();
  // Which outputs there will be; an unknown extension of a single OUT is the
  // file's fault and reported as such when it is converted.
  std::optional<sct_format> outputFormat;
  if (to) {
    const std::string extension = extensionNamed("--to", *to);
    if (arguments.positionals.empty())
      throw UsageError("convert: no FILE given");
    if (lastValue(arguments, {"--format"})) {
      throw UsageError(
          "--format goes with a single OUT; --to names the "
          "batch's format");
    }
    for (const std::string& input : arguments.positionals) {
      if (input == "-") {
        throw UsageError(
            "a batch (--to) reads named files, not standard "
            "input ('-')");
      }
    }
    if (outDirectory && outDirectory->empty()) {
      throw UsageError("--out-dir needs a directory");
    }
    sct_batch_set_outputs(batch.get(), extension.c_str(),
                          outDirectory ? outDirectory->c_str() : nullptr);
    for (const std::string& input : arguments.positionals) {
      sct_batch_add(batch.get(), input.c_str(), nullptr);
    }
    outputFormat = sct_format_named(extension.c_str());
  } else {
    if (outDirectory) throw UsageError("--out-dir goes with --to FORMAT");
    if (arguments.positionals.size() != 2) {
      throw UsageError(
          "convert needs exactly two files, IN and OUT (or --to "
          "FORMAT and files)");
    }
    const auto [output, format] =
        outputNamed(arguments, arguments.positionals[1]);
    sct_batch_add(batch.get(), arguments.positionals[0].c_str(),
                  output.c_str());
    outputFormat = format;
    sct_options_set_format(set, format);
  }
  const bool tiffOutput = outputFormat == SCT_FORMAT_TIFF;

  const bool keepCmykAsked = hasFlag(arguments, "--keep-cmyk");
  const bool rgb = hasFlag(arguments, "--rgb");
  sct_options_set_keep_cmyk(set, keepCmykAsked);
  sct_options_set_rgb(set, rgb);
  sct_options_set_allow_truncated(set, hasFlag(arguments, "--allow-truncated"));
  setSctReading(arguments, set);
  if (const auto name = lastValue(arguments, {"--name"})) {
    if (outputFormat && outputFormat != SCT_FORMAT_SCT) {
      throw UsageError("--name applies to SCT output only");
    }
    if (name->size() > 79 || sct_options_set_name(set, name->c_str()) != SCT_OK) {
      throw UsageError("--name holds at most 79 bytes, the SCT name field's "
                       "room; '" + *name + "' has " +
                       std::to_string(name->size()));
    }
  }
  sct_options_set_replace(set, !hasFlag(arguments, "--no-clobber"));
  if (const auto resolution = lastValue(arguments, {"--resolution"})) {
    const auto [x, y] = resolutionOption(*resolution);
    sct_options_set_resolution(set, x, y);
  }
  const bool cmykOutput = outputFormat && sct_format_holds_cmyk(*outputFormat);
  const bool grayAsked = hasFlag(arguments, "--gray");
  const std::optional<std::string> separation =
      lastValue(arguments, {"--separate"});
  if (rgb && outputFormat && !cmykOutput) {
    throw UsageError(
        "--rgb applies to SCT, TIFF and JPEG output only (the others hold "
        "no CMYK)");
  }
  if (rgb && keepCmykAsked) {
    throw UsageError("--rgb and --keep-cmyk exclude each other");
  }
  if (separation) {
    if (separation->empty()) throw UsageError("--separate needs a profile");
    if (outputFormat && !cmykOutput) {
      throw UsageError(
          "--separate writes CMYK: it needs SCT, TIFF or JPEG output (.sct, "
          ".tif, .jpg)");
    }
    if (rgb) throw UsageError("--separate and --rgb exclude each other");
    if (grayAsked) throw UsageError("--separate and --gray exclude each other");
  }
  if (grayAsked) {
    if (rgb) throw UsageError("--gray and --rgb exclude each other");
    if (keepCmykAsked) {
      throw UsageError("--gray and --keep-cmyk exclude each other");
    }
    if (outputFormat == SCT_FORMAT_PPM) {
      throw UsageError("--gray needs an output that holds gray (not .ppm)");
    }
  }
  bool deflateCompression = true;
  if (const auto compression = lastValue(arguments, {"--compression"})) {
    const std::string lower = lowerCase(*compression);
    if (sct_options_set_compression(set, lower.c_str()) != SCT_OK) {
      throw UsageError(
          "--compression must be none, deflate (or zip) or lzw, not '" +
          *compression + "'");
    }
    deflateCompression = lower == "deflate" || lower == "zip";
    if (outputFormat && !tiffOutput) {
      throw UsageError("--compression applies to TIFF output only");
    }
  }
  if (const auto quality = lastValue(arguments, {"--quality"})) {
    const long value = numberOption("--quality", *quality, 1, 100);
    if (outputFormat != SCT_FORMAT_JPEG) {
      throw UsageError("--quality applies to JPEG output only");
    }
    sct_options_set_quality(set, static_cast<int>(value));
  }
  if (const auto sampling = lastValue(arguments, {"--sampling"})) {
    if (sct_options_set_sampling(set, sampling->c_str()) != SCT_OK) {
      throw UsageError("--sampling must be 444, 422 or 420, not '" +
                       *sampling + "'");
    }
    if (outputFormat != SCT_FORMAT_JPEG) {
      throw UsageError("--sampling applies to JPEG output only");
    }
  }
  if (const auto background = lastValue(arguments, {"--background"})) {
    if (sct_options_set_background(set, background->c_str()) != SCT_OK) {
      throw UsageError(
          "--background needs a colour: a name (white, black, gray, red, "
          "green, blue, yellow, cyan, magenta) or #rrggbb, not '" +
          *background + "'");
    }
  }
  if (const auto level = lastValue(arguments, {"--compression-level"})) {
    const long value = numberOption("--compression-level", *level, 1, 9);
    const bool deflate = outputFormat == SCT_FORMAT_PNG ||
                         (tiffOutput && deflateCompression);
    if (outputFormat && !deflate) {
      throw UsageError(
          "--compression-level applies to PNG and deflate TIFF output only");
    }
    sct_options_set_compression_level(set, static_cast<int>(value));
  }
  if (keepCmykAsked && outputFormat && !cmykOutput) {
    throw UsageError(
        "--keep-cmyk needs SCT, TIFF or JPEG output (.sct, .tif, .jpg)");
  }

  sct_options_set_gray(set, grayAsked);
  if (separation) sct_options_set_separation_profile(set, separation->c_str());
  const std::string rgbProfile =
      lastValue(arguments, {"--rgb-profile"}).value_or("");
  sct_options_set_cmyk_profile(
      set, lastValue(arguments, {"--cmyk-profile"}).value_or("").c_str());
  sct_options_set_rgb_profile(set, rgbProfile.c_str());
  sct_options_set_input_profile(
      set, lastValue(arguments, {"--input-profile"}).value_or("").c_str());
  const std::optional<std::string> intent = lastValue(arguments, {"--intent"});
  if (intent && sct_options_set_intent(set, intent->c_str()) != SCT_OK) {
    throw UsageError(
        "--intent must be perceptual, relative, saturation or absolute, not "
        "'" +
        *intent + "'");
  }
  sct_options_set_black_point_compensation(
      set, hasFlag(arguments, "--black-point-compensation"));
  sct_options_set_ignore_embedded_profiles(
      set, hasFlag(arguments, "--ignore-embedded-profile"));
  // Kept inks carry --cmyk-profile as their embedded profile.
  if (keepCmykAsked && (!rgbProfile.empty() || intent)) {
    throw UsageError(
        "--keep-cmyk converts no colours; it does not go with "
        "--rgb-profile or --intent");
  }
  sct_batch_set_jobs(batch.get(),
                     workerCount(lastValue(arguments, {"-j", "--jobs"})));
  sct_batch_set_verbosity(batch.get(), quiet     ? SCT_QUIET
                                       : verbose ? SCT_VERBOSE
                                                 : SCT_NORMAL);
  sct_batch_set_messages(batch.get(), stderr);
  sct_batch_set_summary(batch.get(), to.has_value());

  sct_batch_result result = {};
  result.size = sizeof result;
  sct_error* failure = nullptr;
  const sct_status status =
      sct_batch_run(batch.get(), set, &result, &failure);
  const Error error(failure);
  if (status != SCT_OK) {
    // A memory limit that is not a size, or a profile that cannot be used,
    // is found before any file is touched.
    printError(error);
    return status == SCT_ERROR_FILE ? kExitFileFailed : kExitUsage;
  }
  return result.failed == 0 ? kExitSuccess : kExitFileFailed;
}

sct_colour_model testcardModelNamed(const std::string& name) {
  const std::string lower = lowerCase(name);
  if (lower == "rgb") return SCT_RGB;
  if (lower == "gray" || lower == "grey") return SCT_GRAY;
  if (lower == "cmyk") return SCT_CMYK;
  throw UsageError("--model must be gray, rgb or cmyk, not '" + name + "'");
}

int runTestcard(const Arguments& arguments) {
  int32_t width = 640;
  int32_t height = 480;
  sct_colour_model model = SCT_RGB;
  std::pair<int32_t, int32_t> resolution = {0, 0};
  for (const auto& [name, value] : arguments.values) {
    if (name == "--format") continue;
    if (name == "--model") {
      model = testcardModelNamed(value);
    } else if (name == "--resolution") {
      resolution = resolutionOption(value);
    } else {
      (name == "--width" ? width : height) = pixelCount(name, value);
    }
  }
  if (arguments.positionals.size() != 1) {
    throw UsageError("testcard needs exactly one file, OUT");
  }
  const auto [path, format] = outputNamed(arguments, arguments.positionals[0]);
  const Options options = newOptions(arguments.modulePath);
  sct_options_set_format(options.get(), format);
  sct_options_set_resolution(options.get(), resolution.first,
                             resolution.second);
  sct_error* failure = nullptr;
  if (sct_write_testcard(path.c_str(), width, height, model, options.get(),
                         &failure) != SCT_OK) {
    printError(Error(failure));
    return kExitFileFailed;
  }
  return kExitSuccess;
}

int runThumbnail(const Arguments& arguments) {
  int32_t size = 128;
  if (const auto given = lastValue(arguments, {"--size"})) {
    size = static_cast<int32_t>(numberOption("--size", *given, 1, 4096));
  }
  if (arguments.positionals.size() != 2) {
    throw UsageError("thumbnail needs exactly two files, IN and OUT");
  }
  const Options options = newOptions(arguments.modulePath);
  sct_error* failure = nullptr;
  if (sct_write_thumbnail(arguments.positionals[0].c_str(),
                          arguments.positionals[1].c_str(), size,
                          options.get(), &failure) != SCT_OK) {
    printError(Error(failure));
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


// The tool's version, then the module it would use and the libraries it
// runs on, as the loader finds them: what a bug report needs.
void printVersion(const std::string& modulePath) {
  printf("sct %s\n", sct_version());
  const Options options = newOptions(modulePath);
  char* versions = nullptr;
  sct_error* failure = nullptr;
  if (sct_versions(options.get(), &versions, &failure) != SCT_OK) {
    const Error error(failure);
    throw std::runtime_error(sct_error_message(error.get()));
  }
  const Text text(versions);
  fputs(text.get(), stdout);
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
      printVersion(modulePath);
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
  if (arguments.version) {
    printVersion(arguments.modulePath);
    return kExitSuccess;
  }
  const std::string_view commandName = command->name;
  if (commandName == "info") return runInfo(arguments);
  if (commandName == "convert") return runConvert(arguments);
  if (commandName == "testcard") return runTestcard(arguments);
  if (commandName == "thumbnail") return runThumbnail(arguments);
  return runHelp(arguments);
}

// Where a usage error is explained: the help of the command it was made
// in, else the overview.
std::string usageHint(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--module") {
      ++i;
      continue;
    }
    if (isOption(words[i])) continue;
    if (findCommand(words[i]) != nullptr && words[i] != "help") {
      return "sct help " + words[i];
    }
    break;
  }
  return "sct --help";
}

}  // namespace

int main(int argc, char** argv) {
  sct_watch_interrupts();
  const std::vector<std::string> words(argv + 1, argv + argc);
  int status = kExitSuccess;
  try {
    status = run(words);
  } catch (const UsageError& error) {
    fprintf(stderr, "sct: %s\nTry '%s'.\n", error.what(),
            usageHint(words).c_str());
    status = kExitUsage;
  } catch (const std::exception& error) {
    fprintf(stderr, "sct: %s\n", error.what());
    status = kExitFileFailed;
  }
  fflush(stdout);
  return status;
}
