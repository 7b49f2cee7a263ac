// sct: the command-line host of the SCT filter module. It parses arguments,
// calls the host library and prints; everything about SCT itself happens in
// the module.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "batch.h"
#include "colour_setup.h"
#include "convert.h"
#include "errors.h"
#include "file_kind.h"
#include "format_library.h"
#include "host/color/color_settings.h"
#include "host/color/image_transform.h"
#include "host/kernel/host_services.h"
#include "host/status.h"
#include "interrupt.h"
#include "memory_budget.h"
#include "module.h"
#include "sct_files.h"
#include "standard_streams.h"
#include "testcard.h"
#include "thumbnail.h"
#include "unicode.h"
#include "usable_cores.h"

#ifndef SCT_VERSION
// Taken when the build defines no SCT_VERSION, so that --version still has something to print:
// "sct unknown".
#define SCT_VERSION "unknown"
#endif

namespace {

// What main returns. One failed file is enough for 1, however many others succeeded. 2 covers
// wrong arguments and also a profile or a memory limit that runConvert refuses before it starts
// the batch.
enum ExitStatus { kExitSuccess = 0, kExitFileFailed = 1, kExitUsage = 2 };

// Printed by run for a --help before the command and by runHelp when no command is named. The text
// is kept by hand, apart from the table in commands(), so a new command or shared option has to be
// entered in both.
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

// The sample lines repeat the wording that infoText and otherFormatText build, and the keys are
// those that infoJson and extensionJson write. Scripts are told to rely on both, so a change there
// needs one here.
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

// Covers the options that the convert row of commands() lets through and the exclusions that
// runConvert enforces. runConvert sets an option's field only when the option is given, so the
// defaults quoted here have to agree with the initial values of those fields.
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

// The default size and model repeat the starting values in runTestcard, and the forms OUT can take
// are those outputNamed understands.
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

// The default of 128 repeats the starting value in runThumbnail.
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

// Thrown for a fault in the command line itself. Only main catches it: it adds the hint from
// usageHint and exits with 2. The help promises that no file has been touched by then, so a run
// function must throw it before its real work begins.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One row of the command table. Apart from the shared --help, -h, --version and --module,
// parseArguments accepts an option only if it stands in `flags` or `valueOptions`, so a new option
// must be listed here before a run function can see it. The function itself is not in the row: run
// chooses it by comparing names.
struct Command {
  const char* name;
  const char* help;
  std::vector<std::string_view> flags;         // options without a value
  std::vector<std::string_view> valueOptions;  // options followed by a value
};

// The table is built on the first call and then stays, so the pointers findCommand returns remain
// valid while commands run. Short and long spellings such as -q and --quiet are separate entries
// that nothing merges; the code that reads an option has to ask for both.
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

// Compares exactly, letter case included. The null for an unknown name is left to the callers: run
// and runHelp turn it into a usage error, usageHint goes on to the general hint.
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
  // Empty stands for the default path, which LazyModule and printVersion look up for themselves.
  std::string modulePath;
  bool help = false;
  bool version = false;
  std::vector<std::string> flags;
  // Repeated options are all kept. lastValue picks the last one, and runTestcard applies them in
  // turn, which comes to the same. The name is the spelling that was typed, so --jobs 4 is stored
  // as "--jobs" and not as "-j".
  std::vector<std::pair<std::string, std::string>> values;  // in order
  std::vector<std::string> positionals;
};

bool hasFlag(const Arguments& arguments, std::string_view flag) {
  return std::find(arguments.flags.begin(), arguments.flags.end(), flag) !=
         arguments.flags.end();
}

// A lone "-" is the name of standard input or output and not an option, hence the test on the
// size. A word such as "-5" does count as an option wherever this function is asked.
bool isOption(const std::string& word) {
  return word.size() > 1 && word[0] == '-';
}

// Sorts the words in one pass; options and files may be mixed in any order. The word after an
// option that needs a value is taken as that value whatever it looks like, so "--out-dir --rgb"
// names a folder "--rgb". Only the option names are checked here, the values are judged by the run
// function. `modulePath` is the path given before the command, kept unless a --module among the
// words replaces it.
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
    // Only the first "--" ends the options. A second one is caught by the test above and becomes a
    // file name.
    if (word == "--") {
      optionsEnded = true;
      continue;
    }
    if (word == "--help" || word == "-h") {
      // Noted, not acted on: parsing continues, so an unknown option further along the line is
      // still a usage error and the help is not shown.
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
      // "-j=4" is left out above and goes through the general case below, which cuts at the "=";
      // here it would store "=4". The rest of the word is stored unchecked: "-jx" gives "x", which
      // workerCount refuses.
      arguments.values.emplace_back("-j", word.substr(2));
      continue;
    }
    // --name=value is --name value.
    const size_t equals = word.find('=');
    // Without an "=" `equals` is npos and substr takes the whole word. The first "=" is the one
    // that divides, so "--name=a=b" sets the name to "a=b".
    const std::string name = word.substr(0, equals);
    const bool takesValue =
        name == "--module" || contains(command.valueOptions, name);
    if (!takesValue) {
      // A flag with a value, such as "--rgb=yes", is refused like an unknown option instead of
      // having its value dropped.
      if (equals != std::string::npos || !contains(command.flags, name)) {
        throw UsageError(std::string(command.name) + ": unknown option '" +
                         word + "'");
      }
      arguments.flags.push_back(name);
      continue;
    }
    std::string value;
    if (equals != std::string::npos) {
      // The value may be empty: "--out-dir=" stores an empty string and counts as given, which is
      // why runConvert tests some options for an empty value.
      value = word.substr(equals + 1);
    } else if (i + 1 < words.size()) {
      // Advancing `i` here keeps the loop from reading the value a second time as an option or a
      // file.
      value = words[++i];
    } else {
      throw UsageError(name + " needs a value");
    }
    if (name == "--module") {
      // Kept out of `values`, as every command shares it. The last --module wins, also over one
      // that stood before the command.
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
  // The length is tested before stol runs, so the number cannot overflow: callers in this file
  // allow at most nine digits, which fit even a 32-bit long. Leading zeros count as digits, so
  // "007" is 7 when three digits are allowed.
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
  // The bound on the length comes from `high` itself. With `high` at 100 three digits are read, so
  // "090" gives 90, "101" fails the comparison below and "0090" fails on its length.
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
  // Up to nine digits are read, more than the largest size accepted, so that 5000000 gets the
  // message about the range and "12cm" the one about whole numbers. The later cast to int32_t
  // cannot lose anything, as the value is at most 1000000.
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
  // Reads one side. The message quotes the whole text and not the part, so that "300x" is shown as
  // it was typed and not as an empty string.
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
  // The first "x" divides. Whatever follows it has to be a number on its own: "300x600" gives 300
  // and 600, while "300x600x1" fails on "600x1" and "x300" on its empty first part.
  const size_t cross = text.find_first_of("xX");
  if (cross == std::string::npos) {
    const int32_t both = axis(text);
    return {both, both};
  }
  return {axis(text.substr(0, cross)), axis(text.substr(cross + 1))};
}

void printFileError(const sct::FileError& error) {
  fprintf(stderr, "sct: %s\n", error.what());
}

// Loads the module on first use, once, whichever thread asks first; a
// module that cannot be loaded gives every caller the same error.
class LazyModule {
 public:
  explicit LazyModule(std::string path) : path_(std::move(path)) {}
  const sct::FilterModule& get() {
    // Held for the whole load, so threads that ask in the meantime wait here and then find either
    // the module or the failure, and none starts a second load.
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
    if (!module_) {
      try {
        module_ = sct::FilterModule::open(
            path_.empty() ? sct::FilterModule::defaultPath() : path_);
      } catch (...) {
        // Remembered before it is passed on, so the next caller meets the rethrow above and the
        // load is not tried again.
        failure_ = std::current_exception();
        throw;
      }
    }
    // module_ is set once and not replaced afterwards, so the reference is good for as long as
    // this object lives and may be used after the lock is released.
    return *module_;
  }
  // The function returned holds a bare pointer to this object. The LazyModule must therefore
  // outlive every use of it, which the run functions see to by keeping it as a local variable
  // around the call that takes the source.
  sct::ModuleSource source() {
    return [this]() -> const sct::FilterModule& { return get(); };
  }

 private:
  std::string path_;
  std::mutex mutex_;
  std::unique_ptr<sct::FilterModule> module_;
  std::exception_ptr failure_;
};

// ---------------------------------------------------------------------------
// info

// JSON text is UTF-8. A byte that is not part of UTF-8 (a file name is the
// system's bytes) is written as the lone surrogate that stands for it on the
// way to the kernel, "\udce9", which a reader that keeps such names
// (Python's surrogateescape) turns back into the byte.
std::string jsonString(const std::string& text) {
  std::string quoted = "\"";
  for (size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    // The length of the valid UTF-8 sequence that starts at this byte, or 0 when none does. It is
    // asked for at each position, so a damaged sequence is escaped byte by byte and reading
    // resumes at the next valid character.
    const size_t sequence =
        sct::utf8SequenceLength(std::string_view(text).substr(at));
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20 || sequence == 0) {
      char escape[8];
      snprintf(escape, sizeof escape, "\\u%04x",
               sequence == 0 ? 0xDC00u + byte : byte);
      quoted += escape;
    } else {
      quoted.append(text, at, sequence);
      // The loop adds the last step itself, so a sequence of three bytes moves `at` on by three in
      // all.
      at += sequence - 1;
    }
  }
  return quoted + "\"";
}

// "54.2 x 40.6 mm (2.13 x 1.60 in)" from the pixel counts and the
// resolution, or "size on paper unknown" without a resolution.
std::string physicalSize(const FltFileInfo& info) {
  // Used for a probe result without the extension, where the resolution is the only way to a size.
  // Both values are divisors, so zero or less ends here. For 640 x 480 pixels at 300 x 300 the
  // result is 640 / 300 = 2.13 and 480 / 300 = 1.60 inches, times 25.4 that is 54.2 x 40.6 mm.
  if (info.xResolution <= 0 || info.yResolution <= 0) {
    return "size on paper unknown";
  }
  const double widthInches =
      static_cast<double>(info.width) / static_cast<double>(info.xResolution);
  const double heightInches =
      static_cast<double>(info.height) / static_cast<double>(info.yResolution);
  char text[128];
  snprintf(text, sizeof text, "%.1f x %.1f mm (%.2f x %.2f in)",
           widthInches * 25.4, heightInches * 25.4, widthInches, heightInches);
  return text;
}

// "54.2 x 40.6 mm (2.13 x 1.60 in)" from the header's own size fields.
// One size for the text: to `decimals` places, or what it is when no
// printable size (a size field may hold NaN, an infinity or 1E+300).
std::string sizeNumber(double value, int decimals) {
  if (std::isnan(value)) return "not a number";
  // Written as a negated "less than", which takes in both infinities. The bound also keeps the
  // fixed notation short: 1E+300 would need more than 300 digits, and the buffer holds 64
  // characters.
  if (!(std::fabs(value) < 1e9)) return "out of range";
  char text[64];
  snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Gives the size in both units from the extension's fields, with no detour over the whole-number
// resolution that physicalSize has to divide by. Each of the four numbers goes through sizeNumber
// by itself, so a width that is not a number still leaves the height readable.
std::string storedSize(const FltInfoExtension& extension) {
  const double widthInches = fltDoubleGet(extension.widthInches);
  const double heightInches = fltDoubleGet(extension.heightInches);
  // Millimetres as stored when the file keeps them, not converted twice.
  const bool millimetres = extension.units == 0;
  const double widthMillimetres =
      millimetres ? fltDoubleGet(extension.widthInUnits) : widthInches * 25.4;
  const double heightMillimetres =
      millimetres ? fltDoubleGet(extension.heightInUnits) : heightInches * 25.4;
  return sizeNumber(widthMillimetres, 1) + " x " +
         sizeNumber(heightMillimetres, 1) + " mm (" +
         sizeNumber(widthInches, 2) + " x " + sizeNumber(heightInches, 2) +
         " in)";
}

// A resolution the probe gives: INT32_MIN is its word for one that no
// 32-bit number holds (a size of NaN, or of next to nothing).
std::string resolutionNumber(int32_t resolution) {
  return resolution == INT32_MIN ? "out of range" : std::to_string(resolution);
}

// "CMYK (4 separations)".
std::string colourModelText(const FltInfoExtension& extension) {
  return std::string(sct::colourModelName(extension.separations)) + " (" +
         std::to_string(extension.separations) +
         (extension.separations == 1 ? " separation)" : " separations)");
}

// Where the probe's truncation reads one less than the size fields mean
// (1000 pixels on 84.666667 mm are 299.999999 ppi, read as 299), what
// conversions take: ", 300 x 300 ppi by its size fields". Empty otherwise.
std::string settledResolutionText(const FltFileInfo& info) {
  // Divides the pixel counts by the size fields once more, this time in floating point, and lets
  // nearWholeResolution settle a quotient that lies next to a whole number. For the 1000 pixels
  // above, x becomes 300 while the probe says 299, and that difference is what makes the text
  // appear.
  const FltInfoExtension& extension = info.extension;
  const double x = sct::nearWholeResolution(
      info.width / fltDoubleGet(extension.widthInches));
  const double y = sct::nearWholeResolution(
      info.height / fltDoubleGet(extension.heightInches));
  // True when the settled value is a positive whole number below the 32-bit limit and is not what
  // the probe already said. A size field of 0 gives an infinite quotient, which the first test
  // turns away.
  const auto whole = [](double value, int32_t probed) {
    return std::isfinite(value) && value > 0 && value < 2147483647.0 &&
           value == std::floor(value) && value != probed;
  };
  // One differing axis is enough for the text, which names both. For the axis without a whole
  // value the helper below falls back to the probe's number.
  if (!whole(x, info.xResolution) && !whole(y, info.yResolution)) return "";
  const auto text = [](double value, int32_t probed) {
    return std::isfinite(value) && value == std::floor(value) &&
                   value < 2147483647.0
               ? std::to_string(static_cast<int64_t>(value))
               : std::to_string(probed);
  };
  return ", " + text(x, info.xResolution) + " x " +
         text(y, info.yResolution) + " ppi by its size fields";
}

std::string infoText(const std::string& path, const sct::ProbeResult& probe) {
  const FltFileInfo& info = probe.info;
  // Scripts read the part up to the image bytes; what follows was added
  // after it and stays after it.
  const std::string line =
      path + ": " + std::to_string(info.width) + " x " +
      std::to_string(info.height) + ", " + std::to_string(info.bitsPerPixel) +
      " bits per pixel, " + resolutionNumber(info.xResolution) + " x " +
      resolutionNumber(info.yResolution) + " pixels per inch, " +
      std::to_string(fltUInt64Get(info.imageBytes)) + " image bytes, ";
  // Without the extension neither the separations nor the stored sizes are known. The size is then
  // worked out from the resolution, and the depth alone decides the last word: 8 bits is gray and
  // anything else colour.
  if (!probe.extended()) {
    return line + physicalSize(info) + ", " +
           (info.bitsPerPixel == 8 ? "gray" : "colour");
  }
  const FltInfoExtension& extension = info.extension;
  return line + colourModelText(extension) + ", " + storedSize(extension) +
         ", data area " + sct::dataAreaText(extension) +
         settledResolutionText(info);
}

// A JSON number that reads back as the same double; null for what JSON
// cannot hold (a size field may convert to NaN or an infinity).
std::string jsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  // Looks for the shortest exact text by trying 6 significant digits, then 7 and so on, until
  // strtod returns the same value. 0.1 is therefore written as 0.1 and not as 0.10000000000000001.
  // Seventeen digits identify any double, so the last attempt is exact if no earlier one was.
  for (int precision = 6; precision <= 17; ++precision) {
    snprintf(text, sizeof text, "%.*g", precision, value);
    if (strtod(text, nullptr) == value) break;
  }
  return text;
}

// The header's name field: bytes in the writer's code page, which need not
// be UTF-8. A byte that does not start valid UTF-8 is taken as Latin-1, so
// that the JSON text stays valid.
std::string nameAsUtf8(const FltInfoExtension& extension) {
  // The length is a number from the probe's record, so it is capped at 80 before any byte of the
  // name is read.
  const size_t length = std::min<size_t>(extension.nameLength, 80);
  const std::string bytes(reinterpret_cast<const char*>(extension.name),
                          length);
  std::string text;
  size_t at = 0;
  while (at < length) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    const size_t take =
        sct::utf8SequenceLength(std::string_view(bytes).substr(at));
    // A valid sequence is copied whole, so a name that is UTF-8 already comes out unchanged, and
    // one with mixed bytes keeps its valid parts.
    if (take > 0) {
      text += bytes.substr(at, take);
      at += take;
      continue;
    }
    // Writes the byte's Latin-1 character as the two bytes UTF-8 has for it. 0xE9 gives 0xC0 | 3 =
    // 0xC3 and 0x80 | 0x29 = 0xA9.
    text += static_cast<char>(0xC0 | (byte >> 6));
    text += static_cast<char>(0x80 | (byte & 0x3F));
    ++at;
  }
  return text;
}

std::string jsonArray(const std::vector<std::string>& texts) {
  std::string json = "[";
  for (const std::string& text : texts) {
    // The opening bracket alone has size 1, so every element but the first gets a comma before it,
    // and an empty list comes out as "[]".
    if (json.size() > 1) json += ",";
    json += jsonString(text);
  }
  return json + "]";
}

// These words are the values of "layout" that the help lists for scripts, so they must stay as
// they are. A value that is none of the four gives "unmeasured" and no error.
const char* layoutName(int32_t layout) {
  switch (layout) {
    case FLT_DATA_UNPADDED:
      return "unpadded";
    case FLT_DATA_PADDED:
      return "padded";
    case FLT_DATA_TRAILING:
      return "trailing";
    case FLT_DATA_SHORT:
      return "short";
    default:
      return "unmeasured";
  }
}

// What the extension adds to the JSON object.
std::string extensionJson(const FltInfoExtension& extension) {
  // The size the loader reads the data area against: that of the lines it
  // reads.
  const uint64_t expected = extension.lineLayout == FLT_LINES_UNPADDED
                                ? fltUInt64Get(extension.unpaddedDataBytes)
                                : fltUInt64Get(extension.paddedDataBytes);
  // The data size is negative for a file shorter than its header.
  const auto dataBytes =
      static_cast<int64_t>(fltUInt64Get(extension.dataBytes));
  // Begins with a comma because infoJson appends it to an object that already has members. Doubles
  // go through jsonNumber and texts through jsonString, so neither a size that is not a number nor
  // an odd byte in the name can make the object invalid JSON.
  return ",\"separations\":" + std::to_string(extension.separations) +
         ",\"colorModel\":" +
         jsonString(sct::colourModelName(extension.separations)) +
         ",\"units\":" + jsonString(extension.units == 0 ? "mm" : "in") +
         ",\"widthInches\":" + jsonNumber(fltDoubleGet(extension.widthInches)) +
         ",\"heightInches\":" +
         jsonNumber(fltDoubleGet(extension.heightInches)) +
         ",\"name\":" + jsonString(nameAsUtf8(extension)) +
         ",\"dataBytes\":" + std::to_string(dataBytes) +
         ",\"expectedDataBytes\":" + std::to_string(expected) +
         ",\"layout\":" + jsonString(layoutName(extension.layout)) +
         ",\"missingBytes\":" +
         std::to_string(fltUInt64Get(extension.missingBytes)) +
         ",\"trailingBytes\":" +
         std::to_string(fltUInt64Get(extension.trailingBytes)) +
         ",\"lines\":" +
         jsonString(extension.lineLayout == FLT_LINES_UNPADDED ? "unpadded"
                    : extension.lineLayout == FLT_LINES_PADDED ? "padded"
                                                               : "unmeasured") +
         ",\"lineEvidence\":" +
         jsonString(sct::layoutEvidenceText(extension)) +
         ",\"deviations\":" + jsonArray(sct::deviationTexts(extension));
}

// What info says of a picture the tool reads but that is not SCT.
std::string otherFormatText(sct::FileFormat format) {
  // runInfo stores this in the probe's `problem`, from where the same words reach both the message
  // on standard error and the "message" of the JSON object.
  return std::string("a ") + sct::formatName(format) +
         " image, not SCT; `sct convert` reads it";
}

// `otherFormat`: the format of a refused file's content, when it has one.
std::string infoJson(const std::string& path, const sct::ProbeResult& probe,
                     std::optional<sct::FileFormat> otherFormat) {
  std::string json = "{\"file\":" + jsonString(path) +
                     ",\"status\":" + std::to_string(probe.status);
  // "file" and "status" are in every object; from here on an accepted file gets its measurements
  // and a refused one its error, so a reader can branch on the status.
  if (probe.accepted()) {
    const FltFileInfo& info = probe.info;
    json += ",\"format\":" + std::to_string(info.format) +
            ",\"width\":" + std::to_string(info.width) +
            ",\"height\":" + std::to_string(info.height) +
            ",\"bitsPerPixel\":" + std::to_string(info.bitsPerPixel) +
            ",\"imageBytes\":" + std::to_string(fltUInt64Get(info.imageBytes)) +
            ",\"xResolution\":" + std::to_string(info.xResolution) +
            ",\"yResolution\":" + std::to_string(info.yResolution);
    if (probe.extended()) json += extensionJson(info.extension);
  } else {
    // The module's codes have their text in the table; a file the host
    // could not open carries the system's reason.
    const std::string message =
        probe.moduleAsked && !otherFormat && probe.refusedOffset < 0
            ? fltStatusText(probe.status)
            : probe.problem;
    // The message is the table's text only for a plain refusal by the module. When the host could
    // not open the file, the content is another known format or the refusal has an offset,
    // `problem` says more and is used instead.
    json += ",\"error\":" + jsonString(fltStatusName(probe.status)) +
            ",\"message\":" + jsonString(message);
    // At most one of the two members is written. A recognised other format comes first, since the
    // place where an SCT reader gave up says little about a PNG.
    if (otherFormat) {
      json +=
          ",\"detectedFormat\":" + jsonString(sct::formatName(*otherFormat));
    } else if (probe.refusedOffset >= 0) {
      json += ",\"refusedOffset\":" + std::to_string(probe.refusedOffset);
    }
  }
  return json + "}";
}

// Declared ahead of its definition among the helpers of convert, because sctReading just below
// already needs it.
std::optional<std::string> lastValue(
    const Arguments& arguments, std::initializer_list<std::string_view> names);

// --lenient and --layout, for info and convert alike.
sct::SctReading sctReading(const Arguments& arguments) {
  // Starts from the record's own defaults and changes only what was asked for. Unlike the names of
  // formats or intents, the two words are compared as typed, so "Padded" is a usage error.
  sct::SctReading reading;
  reading.lenient = hasFlag(arguments, "--lenient");
  if (const auto layout = lastValue(arguments, {"--layout"})) {
    if (*layout == "padded") {
      reading.lineLayout = FLT_LINES_PADDED;
    } else if (*layout == "unpadded") {
      reading.lineLayout = FLT_LINES_UNPADDED;
    } else {
      throw UsageError("--layout is padded or unpadded, not '" + *layout +
                       "'");
    }
  }
  return reading;
}

// Checks the arguments and loads the module before the first file, so a module that cannot be
// loaded ends the run with no line printed. From then on a bad file only sets the status and the
// loop goes on. Standard output is flushed before a message goes to standard error, which keeps
// the two in the order of the files when both end up in one place.
int runInfo(const Arguments& arguments) {
  const bool json = hasFlag(arguments, "--json");
  if (arguments.positionals.empty()) throw UsageError("info: no FILE given");
  // Standard input can be read once.
  if (std::count_if(arguments.positionals.begin(), arguments.positionals.end(),
                    sct::isStandardStream) > 1) {
    throw UsageError("info: '-' (standard input) given more than once");
  }
  const sct::SctReading reading = sctReading(arguments);
  LazyModule module(arguments.modulePath);
  const sct::FilterModule& loaded = module.get();
  int status = kExitSuccess;
  for (const std::string& path : arguments.positionals) {
    // The module probes by name: standard input is probed from its copy,
    // and the text names it as the stream it is. JSON keeps the argument.
    std::optional<sct::SpooledInput> standardInput;
    std::string probed = path;
    std::string shown = path;
    if (sct::isStandardStream(path)) {
      shown = sct::kStandardInputName;
      try {
        // The copy is held by a variable outside the try block, because its path is still needed
        // below by the probe and by formatOfContent.
        standardInput.emplace();
      } catch (const sct::FileError& error) {
        fflush(stdout);
        printFileError(error);
        status = kExitFileFailed;
        continue;
      }
      probed = standardInput->path();
    }
    sct::ProbeResult probe = sct::probeSct(loaded, probed, reading);
    // A picture of another format is refused by the probe like any file
    // that is not SCT; it is said what it is instead. The probe goes first:
    // an SCT header opens with free text, which may look like a signature.
    std::optional<sct::FileFormat> otherFormat;
    // Only a refusal by the module itself leads to a look at the content. When the module was not
    // asked, the host's own reason in `problem` is the one to report and must not be replaced.
    if (!probe.accepted() && probe.moduleAsked) {
      otherFormat = sct::formatOfContent(probed);
      if (otherFormat) probe.problem = otherFormatText(*otherFormat);
    }
    // A script reading --json gets one object per file; in text a failure
    // is a message like any other.
    if (json) {
      printf("%s\n", infoJson(path, probe, otherFormat).c_str());
    } else if (probe.accepted()) {
      printf("%s\n", infoText(sct::printableName(shown), probe).c_str());
      // Without this the notes that follow on standard error could overtake the buffered line they
      // belong to.
      fflush(stdout);
      for (const std::string& deviation :
           sct::deviationTexts(probe.info.extension)) {
        fprintf(stderr, "sct: %s: note: %s (--lenient)\n",
                sct::printableName(shown).c_str(), deviation.c_str());
      }
    } else {
      fflush(stdout);  // in order with the lines of the files before it
      printFileError(sct::FileError(shown, probe.problem));
    }
    // Set for text and JSON alike, so a script can go by the exit status without reading the
    // objects. A later accepted file does not set it back.
    if (!probe.accepted()) status = kExitFileFailed;
  }
  return status;
}

// ---------------------------------------------------------------------------
// convert and testcard

// The last value given for any of `names`, or nothing.
std::optional<std::string> lastValue(
    const Arguments& arguments, std::initializer_list<std::string_view> names) {
  // Treats all of `names` as spellings of one option. The outer loop follows the command line, so
  // "-j 2 --jobs 4" gives 4 and "--jobs 4 -j 2" gives 2, whatever the order in `names`. An option
  // given with an empty value returns an empty string, which differs from nothing.
  std::optional<std::string> value;
  for (const auto& [name, given] : arguments.values) {
    for (const std::string_view wanted : names) {
      if (name == wanted) value = given;
    }
  }
  return value;
}

std::string lowerCase(std::string text) {
  // The parameter is an unsigned char because tolower is undefined for negative values, and a byte
  // above 0x7F in a plain char may be one.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

sct::TiffCompression compressionNamed(const std::string& name) {
  const std::string lower = lowerCase(name);
  if (lower == "none") return sct::TiffCompression::kNone;
  if (lower == "deflate" || lower == "zip") {
    return sct::TiffCompression::kDeflate;
  }
  if (lower == "lzw") return sct::TiffCompression::kLzw;
  throw UsageError(
      "--compression must be none, deflate (or zip) or lzw, not '" + name +
      "'");
}

clr::Intent intentNamed(const std::string& name) {
  const std::string lower = lowerCase(name);
  if (lower == "perceptual") return clr::Intent::Perceptual;
  if (lower == "relative") return clr::Intent::RelativeColorimetric;
  if (lower == "saturation") return clr::Intent::Saturation;
  if (lower == "absolute") return clr::Intent::AbsoluteColorimetric;
  throw UsageError(
      "--intent must be perceptual, relative, saturation or absolute, not '" +
      name + "'");
}

unsigned workerCount(const std::optional<std::string>& text) {
  // Only leaving the option out gives one conversion per core. "-j 0" is refused like any other
  // number outside 1 to 1024, not read as a request for the default.
  if (!text) return sct::usableCores();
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
  // Adds the dot only where it is missing, so "tif" and ".tif" give the same extension. The test
  // for an empty text comes first because it guards the look at the first character; an empty
  // format becomes "." and is left for the check below.
  if (extension.empty() || extension[0] != '.') extension = "." + extension;
  // formatOfPath expects a path, so a letter is put before the extension: "tif" is looked up as
  // "x.tif".
  if (!sct::formatOfPath("x" + extension)) {
    // `option` serves only as the label of this message. outputNamed passes the OUT word itself
    // there, so "bmp:-" is quoted as it was typed.
    throw UsageError(option + ": unknown format '" + format +
                     "'; known: " + sct::knownExtensions());
  }
  return extension;
}

// OUT and the format it is written in: "png:-" is standard output as PNG,
// --format FORMAT names the format of any OUT; otherwise the extension
// does. An OUT whose format cannot be told is a usage error.
std::pair<std::string, sct::FileFormat> outputNamed(const Arguments& arguments,
                                                    std::string output) {
  std::optional<std::string> format = lastValue(arguments, {"--format"});
  // Only a ":-" at the very end with something before it is a format prefix. "png:-" splits into
  // "png" and "-", while ":-" alone and "a:b.png" remain ordinary file names.
  const size_t colon = output.rfind(':');
  if (colon != std::string::npos && colon > 0 && output.substr(colon) == ":-") {
    const std::string named = output.substr(0, colon);
    // Called for its check alone; the extension it returns is not needed. The prefix has to name a
    // known format even when --format is given and overrides it on the next line.
    extensionNamed(output, named);
    if (!format) format = named;
    output = "-";
  }
  if (format) {
    // extensionNamed has thrown by now if the format is unknown, which is what allows the result
    // of formatNamed to be dereferenced without a test.
    return {output, *sct::formatNamed(extensionNamed("--format", *format))};
  }
  // Reached only without a format from either source. A plain "-" has no extension that could
  // supply one, so the lookup below would have nothing to go by.
  if (output == "-") {
    throw UsageError(
        "standard output needs its format: --format FORMAT, or FORMAT:- "
        "(png:-)");
  }
  // The fault lies in the word typed and not in a file, so the FileError is turned into a usage
  // error: main then exits with 2 and adds its hint, and nothing has been read or written.
  try {
    return {output, sct::requireOutputFormat(output)};
  } catch (const sct::FileError& error) {
    throw UsageError(std::string(error.what()) + " (or --format FORMAT)");
  }
}

sct::JpegSampling samplingNamed(const std::string& name) {
  if (name == "444" || name == "4:4:4") return sct::JpegSampling::k444;
  if (name == "422" || name == "4:2:2") return sct::JpegSampling::k422;
  if (name == "420" || name == "4:2:0") return sct::JpegSampling::k420;
  throw UsageError("--sampling must be 444, 422 or 420, not '" + name + "'");
}

struct NamedColour {
  const char* name;
  sct::Background colour;
};

// The components are red, green and blue in that order. As in CSS, "green" is the darker 0, 128,
// 0, and gray is known in both spellings. The names must be in lower case here, because the text
// is lowered before it is compared.
constexpr NamedColour kNamedColours[] = {
    {"white", {255, 255, 255}}, {"black", {0, 0, 0}},
    {"gray", {128, 128, 128}},  {"grey", {128, 128, 128}},
    {"red", {255, 0, 0}},       {"green", {0, 128, 0}},
    {"blue", {0, 0, 255}},      {"yellow", {255, 255, 0}},
    {"cyan", {0, 255, 255}},    {"magenta", {255, 0, 255}},
};

// "white", "#ffcc00", "#fc0": the colour --background names, as CSS names
// them.
sct::Background backgroundNamed(const std::string& text) {
  const std::string lower = lowerCase(text);
  for (const NamedColour& named : kNamedColours) {
    if (lower == named.name) return named.colour;
  }
  // The search for other characters starts behind the "#". Capital digits need no mention, since
  // the text has been lowered; a bare "#" fails on its size.
  const bool hexadecimal =
      lower.size() > 1 && lower[0] == '#' &&
      lower.find_first_not_of("0123456789abcdef", 1) == std::string::npos;
  if (hexadecimal && (lower.size() == 7 || lower.size() == 4)) {
    // Seven characters leave two digits for each channel and four leave one. "#ffcc00" is read at
    // positions 1, 3 and 5 as ff, cc and 00, "#fc0" at 1, 2 and 3 as f, c and 0.
    const size_t digits = (lower.size() - 1) / 3;
    const auto channel = [&](size_t index) {
      const unsigned long value =
          std::stoul(lower.substr(1 + index * digits, digits), nullptr, 16);
      // A single digit stands for the digit doubled, which is the same as 17 times its value: c is
      // 12, and 12 x 17 = 204 = 0xcc. So "#fc0" and "#ffcc00" are one colour.
      return static_cast<uint8_t>(digits == 1 ? value * 17 : value);
    };
    return {channel(0), channel(1), channel(2)};
  }
  throw UsageError(
      "--background needs a colour: a name (white, black, gray, red, green, "
      "blue, yellow, cyan, magenta) or #rrggbb, not '" +
      text + "'");
}

// Makes the output folder when it is missing. Returns false after printing
// why it cannot be used.
bool prepareOutDirectory(const std::string& directory) {
  // Passed so that the calls report a failure here and throw no filesystem_error. Each call
  // overwrites it, and it is read only after create_directories; a failed test beforehand simply
  // counts as "no".
  std::error_code error;
  if (std::filesystem::is_directory(directory, error)) return true;
  if (std::filesystem::exists(directory, error)) {
    fprintf(stderr, "sct: %s: not a directory\n",
            sct::printableName(directory).c_str());
    return false;
  }
  // Makes missing parent folders too. Its return value would only say whether something new was
  // created, so success is judged by `error`.
  std::filesystem::create_directories(directory, error);
  if (error) {
    fprintf(stderr, "sct: %s: cannot create the directory: %s\n",
            sct::printableName(directory).c_str(), error.message().c_str());
    return false;
  }
  return true;
}

// Goes from cheap to costly: first the jobs and the output format, then each option against that
// format, then the worker count, the memory limit, the profiles and the output folder, and last
// the batch. A contradiction in the arguments is thus reported before a profile is read or a
// folder made. IN OUT is run as a batch of one job, so both forms share one path and one rule for
// the exit status.
int runConvert(const Arguments& arguments) {
  const std::optional<std::string> to = lastValue(arguments, {"--to"});
  const std::optional<std::string> outDirectory =
      lastValue(arguments, {"--out-dir"});
  const bool quiet = hasFlag(arguments, "--quiet") || hasFlag(arguments, "-q");
  const bool verbose =
      hasFlag(arguments, "--verbose") || hasFlag(arguments, "-v");
  if (quiet && verbose)
    throw UsageError("--quiet and --verbose exclude each other");

  // Which outputs there will be; an unknown extension of a single OUT is the
  // file's fault and reported as such when it is converted.
  std::vector<sct::BatchJob> jobs;
  // Holds a format after either branch below, because extensionNamed and outputNamed throw for one
  // they do not know. The checks for --quality and --sampling compare it without testing for that.
  std::optional<sct::FileFormat> outputFormat;
  if (to) {
    const std::string extension = extensionNamed("--to", *to);
    if (arguments.positionals.empty())
      throw UsageError("convert: no FILE given");
    if (lastValue(arguments, {"--format"})) {
      throw UsageError(
          "--format goes with a single OUT; --to names the "
          "batch's format");
    }
    // Every input is looked at before jobs are planned, so one "-" among many files refuses the
    // whole batch and not just that input.
    for (const std::string& input : arguments.positionals) {
      if (sct::isStandardStream(input)) {
        throw UsageError(
            "a batch (--to) reads named files, not standard "
            "input ('-')");
      }
    }
    // planJobs is given an empty string when there is no --out-dir, so an empty DIR would pass for
    // a missing option and the outputs would land beside their inputs.
    if (outDirectory && outDirectory->empty()) {
      throw UsageError("--out-dir needs a directory");
    }
    jobs = sct::planJobs(arguments.positionals, extension,
                         outDirectory.value_or(""));
    outputFormat = sct::formatOfPath("x" + extension);
  } else {
    // Refused, not ignored: with a single OUT the folder is part of its name, and a DIR given as
    // well would have no effect.
    if (outDirectory) throw UsageError("--out-dir goes with --to FORMAT");
    if (arguments.positionals.size() != 2) {
      throw UsageError(
          "convert needs exactly two files, IN and OUT (or --to "
          "FORMAT and files)");
    }
    const auto [output, format] =
        outputNamed(arguments, arguments.positionals[1]);
    jobs.push_back({arguments.positionals[0], output});
    outputFormat = format;
  }
  const bool tiffOutput = outputFormat == sct::FileFormat::kTiff;

  sct::ConversionOptions options;
  const bool keepCmykAsked = hasFlag(arguments, "--keep-cmyk");
  options.rgb = hasFlag(arguments, "--rgb");
  options.allowTruncated = hasFlag(arguments, "--allow-truncated");
  options.sctReading = sctReading(arguments);
  if (const auto name = lastValue(arguments, {"--name"})) {
    if (outputFormat && outputFormat != sct::FileFormat::kSct) {
      throw UsageError("--name applies to SCT output only");
    }
    // Counts bytes and not characters, so a name with letters that take two bytes in UTF-8 reaches
    // the limit sooner. Exactly 79 bytes still pass.
    if (name->size() > 79) {
      throw UsageError("--name holds at most 79 bytes, the SCT name field's "
                       "room; '" + *name + "' has " +
                       std::to_string(name->size()));
    }
    options.sctName = *name;
  }
  options.replaceOutput = !hasFlag(arguments, "--no-clobber");
  // Passed on only for a single OUT, whose name need not show its format: it may be "-" or written
  // under --format. The outputs of a batch carry the extension planJobs was given, and their
  // format follows from it.
  if (!to) options.outputFormat = outputFormat;
  if (const auto resolution = lastValue(arguments, {"--resolution"})) {
    // The pair is horizontal first, and a single number fills both fields. Without the option both
    // keep their initial values, and the input's own resolution counts.
    std::tie(options.xResolution, options.yResolution) =
        resolutionOption(*resolution);
  }
  // Decides for --rgb, --separate and --keep-cmyk alike, so that all three have the same idea of
  // which formats can hold inks.
  const bool cmykOutput = outputFormat && sct::holdsCmyk(*outputFormat);
  const bool grayAsked = hasFlag(arguments, "--gray");
  const std::optional<std::string> separation =
      lastValue(arguments, {"--separate"});
  if (options.rgb && outputFormat && !cmykOutput) {
    throw UsageError(
        "--rgb applies to SCT, TIFF and JPEG output only (the others hold "
        "no CMYK)");
  }
  if (options.rgb && keepCmykAsked) {
    throw UsageError("--rgb and --keep-cmyk exclude each other");
  }
  if (separation) {
    // The optional holds a value even for "--separate=", so an empty name has to be turned away
    // explicitly before it is taken for a profile.
    if (separation->empty()) throw UsageError("--separate needs a profile");
    if (outputFormat && !cmykOutput) {
      throw UsageError(
          "--separate writes CMYK: it needs SCT, TIFF or JPEG output (.sct, "
          ".tif, .jpg)");
    }
    if (options.rgb) throw UsageError("--separate and --rgb exclude each other");
    if (grayAsked) throw UsageError("--separate and --gray exclude each other");
  }
  // --separate with --gray has been refused above, so only the pairs not yet covered are tested
  // here. Each pair of exclusive options needs just one test, in whichever block comes first.
  if (grayAsked) {
    if (options.rgb) throw UsageError("--gray and --rgb exclude each other");
    if (keepCmykAsked) {
      throw UsageError("--gray and --keep-cmyk exclude each other");
    }
    // .ppm is the one format refused here. .pnm passes because it becomes PGM for a gray image.
    if (outputFormat == sct::FileFormat::kPpm) {
      throw UsageError("--gray needs an output that holds gray (not .ppm)");
    }
  }
  if (const auto compression = lastValue(arguments, {"--compression"})) {
    options.compression = compressionNamed(*compression);
    if (outputFormat && !tiffOutput) {
      throw UsageError("--compression applies to TIFF output only");
    }
  }
  if (const auto quality = lastValue(arguments, {"--quality"})) {
    // The number is judged before the format, so "--quality 0" with a PNG output is told about the
    // range first.
    const long value = numberOption("--quality", *quality, 1, 100);
    if (outputFormat != sct::FileFormat::kJpeg) {
      throw UsageError("--quality applies to JPEG output only");
    }
    options.jpegQuality = static_cast<int>(value);
  }
  if (const auto sampling = lastValue(arguments, {"--sampling"})) {
    options.jpegSampling = samplingNamed(*sampling);
    if (outputFormat != sct::FileFormat::kJpeg) {
      throw UsageError("--sampling applies to JPEG output only");
    }
  }
  if (const auto background = lastValue(arguments, {"--background"})) {
    options.background = backgroundNamed(*background);
  }
  if (const auto level = lastValue(arguments, {"--compression-level"})) {
    const long value = numberOption("--compression-level", *level, 1, 9);
    // Reads the compression chosen above, so this block has to stay behind the one for
    // --compression. A TIFF output without that option counts as deflate, the field's initial
    // value, and takes a level; with lzw or none the level is refused.
    const bool deflate =
        outputFormat == sct::FileFormat::kPng ||
        (tiffOutput && options.compression == sct::TiffCompression::kDeflate);
    if (outputFormat && !deflate) {
      throw UsageError(
          "--compression-level applies to PNG and deflate TIFF output only");
    }
    options.packing.level = static_cast<int>(value);
  }
  if (keepCmykAsked && outputFormat && !cmykOutput) {
    throw UsageError(
        "--keep-cmyk needs SCT, TIFF or JPEG output (.sct, .tif, .jpg)");
  }

  // Only collects what was asked for; setUpColour turns it into settings further down. For the
  // three profile paths an empty string means that the option was not given, while the separation
  // remains an optional and has been checked for emptiness above.
  sct::ColourRequest colour;
  colour.keepCmyk = keepCmykAsked;
  colour.gray = grayAsked;
  colour.separation = separation;
  colour.cmykProfile = lastValue(arguments, {"--cmyk-profile"}).value_or("");
  colour.rgbProfile = lastValue(arguments, {"--rgb-profile"}).value_or("");
  colour.inputProfile = lastValue(arguments, {"--input-profile"}).value_or("");
  if (const auto intent = lastValue(arguments, {"--intent"})) {
    // The field stays unset without --intent. The check below depends on that, as it has to tell
    // an explicit "perceptual" from the mere default.
    colour.intent = intentNamed(*intent);
  }
  colour.blackPointCompensation =
      hasFlag(arguments, "--black-point-compensation");
  colour.ignoreEmbedded = hasFlag(arguments, "--ignore-embedded-profile");
  // Kept inks carry --cmyk-profile as their embedded profile.
  if (keepCmykAsked && (!colour.rgbProfile.empty() || colour.intent)) {
    throw UsageError(
        "--keep-cmyk converts no colours; it does not go with "
        "--rgb-profile or --intent");
  }
  // Worked out here and not at the batch, so that a bad -j is still a usage error ahead of the
  // profiles and the output folder.
  const unsigned workers = workerCount(lastValue(arguments, {"-j", "--jobs"}));
  // A limit the user meant to set and mistyped would otherwise go unnoticed
  // until the machine runs out of memory.
  std::string limitProblem;
  const std::optional<sct::MemoryLimit> memoryLimit =
      sct::memoryLimitForThisMachine(&limitProblem);
  if (!memoryLimit) {
    // Printed and returned, not thrown, although the status is 2 as well: main would add a hint to
    // the command's help, and this limit comes from the environment, not from the command line.
    fprintf(stderr, "sct: %s\n", limitProblem.c_str());
    return kExitUsage;
  }
  // The profiles are read once, here, before any file is touched; every
  // conversion then shares the same immutable settings.
  try {
    // Completes `options`, which must not change once runBatch has started, because conversions on
    // several threads read them at the same time.
    sct::setUpColour(colour, outputFormat, &options);
  } catch (const sct::ColourSetupError& error) {
    fprintf(stderr, "sct: %s\n", error.what());
    return kExitUsage;
  }
  // Comes after the profiles, so that a profile that cannot be used leaves no new folder behind.
  // The status is 1 here, since the arguments were in order and the file system refused.
  if (outDirectory && !prepareOutDirectory(*outDirectory)) {
    return kExitFileFailed;
  }

  sct::BatchSettings batch;
  batch.workers = workers;
  batch.verbosity = quiet     ? sct::Verbosity::kQuiet
                    : verbose ? sct::Verbosity::kVerbose
                              : sct::Verbosity::kNormal;
  batch.messages = stderr;
  // Asks about standard error, where the messages and progress go. Standard output may be carrying
  // the picture itself and says nothing about whether somebody is watching.
  batch.terminal = isatty(fileno(stderr)) != 0;
  // Asks for the closing summary in the --to form only, even when that form is given a single
  // file.
  batch.summary = to.has_value();
  batch.memoryLimit = *memoryLimit;
  // Nothing is loaded yet. The batch calls the source when it meets an SCT file, so converting PNG
  // to TIFF works without any module. The variable has to outlive runBatch, since the source
  // points back to it.
  LazyModule module(arguments.modulePath);
  const sct::BatchResult result =
      sct::runBatch(module.source(), jobs, options, batch);
  return result.failed == 0 ? kExitSuccess : kExitFileFailed;
}

sct::TestcardModel testcardModelNamed(const std::string& name) {
  const std::string lower = lowerCase(name);
  if (lower == "rgb") return sct::TestcardModel::kRgb;
  if (lower == "gray" || lower == "grey") return sct::TestcardModel::kGray;
  if (lower == "cmyk") return sct::TestcardModel::kCmyk;
  throw UsageError("--model must be gray, rgb or cmyk, not '" + name + "'");
}

// Goes through the values itself and lets later ones overwrite earlier ones. All options and OUT
// are checked before anything is drawn, and the card is complete in memory before writePicture is
// called.
int runTestcard(const Arguments& arguments) {
  int32_t width = 640;
  int32_t height = 480;
  sct::TestcardModel model = sct::TestcardModel::kRgb;
  std::pair<int32_t, int32_t> resolution = {0, 0};
  for (const auto& [name, value] : arguments.values) {
    // outputNamed looks this option up for itself. Without the skip it would fall into the last
    // branch, which takes every name it does not know for --height.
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
  sct::ConversionOptions options;
  // Handed over because the path alone may not tell: it can be "-" or a name with another
  // extension under --format.
  options.outputFormat = format;
  LazyModule module(arguments.modulePath);
  try {
    sct::Picture picture;
    picture.bitmap = sct::drawTestcard(width, height, model);
    // Tells the writers that the cmyk card's four channels are ink amounts and not a colour image
    // with a spare channel.
    picture.inks = model == sct::TestcardModel::kCmyk;
    // The pair is 0, 0 when --resolution was not given, which stands for an unknown resolution.
    std::tie(picture.xResolution, picture.yResolution) = resolution;
    // pixelCount allows up to 1000000 a side. A card of that size would take at least 10^12 bytes
    // even with one byte a pixel, so an empty bitmap is a real possibility and becomes an ordinary
    // file error.
    if (!picture.bitmap) {
      throw sct::FileError(path, "image too large for memory (" +
                                     std::to_string(width) + " x " +
                                     std::to_string(height) + ")");
    }
    sct::writePicture(module.source(), picture, path, options);
  } catch (const sct::FileError& error) {
    printFileError(error);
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
  sct::ConversionOptions options;
  std::string problem;
  // The request is left at its defaults, so no profile of the user's plays a part. An empty result
  // is treated as runConvert treats an unusable profile: message, status 2, no file touched.
  options.rgbSettings = clr::makeSettings(clr::SettingsRequest{}, &problem);
  if (!options.rgbSettings) {
    fprintf(stderr, "sct: %s\n", problem.c_str());
    return kExitUsage;
  }
  // The same settings serve SCT loads and CMYK pixels from other files, so that the colours do not
  // depend on which format the picture is stored in.
  options.loadSettings = options.rgbSettings;
  LazyModule module(arguments.modulePath);
  try {
    sct::writeThumbnail(module.source(), arguments.positionals[0],
                        arguments.positionals[1], size, options);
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
  // help has a row in the table like the others, so "sct help help" is answered here too.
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
  printf("sct %s\n", SCT_VERSION);
  const std::string path =
      modulePath.empty() ? sct::FilterModule::defaultPath() : modulePath;
  std::error_code ignored;
  // weakly_canonical also accepts a path whose last parts do not exist, so a missing module still
  // gets a tidy name. On an error it returns an empty path, and the next line then falls back to
  // the path as given.
  std::string module = std::filesystem::weakly_canonical(path, ignored);
  if (module.empty()) module = path;
  try {
    // Opened only to learn whether it can be; the result is dropped at once. A failure becomes
    // part of the printed line, so --version works and succeeds even when the module does not.
    sct::FilterModule::open(path);
  } catch (const std::exception& error) {
    module += " (cannot be used: " + std::string(error.what()) + ")";
  }
  printf("module: %s\n", sct::printableName(module).c_str());
  std::string libraries = sct::formatLibraryVersions();
  const std::string icc = clr::iccEngineVersion();
  // An empty answer adds nothing, not even the comma.
  if (!icc.empty()) libraries += ", " + icc;
  printf("libraries: %s\n", libraries.c_str());
}

// Deals with the options before the command itself and gives the words after it to parseArguments.
// In front of the command, order matters: --help and --version act at once, so "--version --module
// X" reports the default module and "--module X --version" reports X.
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
      // Nine is the length of "--module=". The rest is taken as it is, and an empty rest means the
      // default path again.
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
  // Tested after all words are parsed and before the command runs, so "sct convert --help" works
  // without any files. --help wins when both are given, and --version here sees a --module from
  // anywhere on the line.
  if (arguments.help) {
    fputs(command->help, stdout);
    return kExitSuccess;
  }
  if (arguments.version) {
    printVersion(arguments.modulePath);
    return kExitSuccess;
  }
  // The name comes from the table, so it is known to exist. A row without a test here would end in
  // runHelp, which is meant for "help" alone; a new command therefore needs its own line before
  // the last return.
  const std::string_view commandName = command->name;
  if (commandName == "info") return runInfo(arguments);
  if (commandName == "convert") return runConvert(arguments);
  if (commandName == "testcard") return runTestcard(arguments);
  if (commandName == "thumbnail") return runThumbnail(arguments);
  return runHelp(arguments);
}

// Debug builds show what a run left behind in the kernel's tracker.
void reportLeaks() {
#ifndef NDEBUG
  // Only reports: the exit status stays what the run gave, so a debug build and a release build
  // end alike.
  if (!hostMemoryIsClean()) hostPrintMemoryReport(stderr);
#endif
}

// Where a usage error is explained: the help of the command it was made
// in, else the overview.
std::string usageHint(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    // Steps over the path as well, so that in "--module info convert" the word "info" is not
    // mistaken for the command. The form with "=" is one word and is skipped as an option below.
    if (words[i] == "--module") {
      ++i;
      continue;
    }
    if (isOption(words[i])) continue;
    if (findCommand(words[i]) != nullptr && words[i] != "help") {
      return "sct help " + words[i];
    }
    // Only the first word that is neither an option nor a module path can be the command. If it is
    // unknown, or "help", the search ends, so a file named "convert" later on does not steer the
    // hint.
    break;
  }
  return "sct --help";
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before anything that starts a thread: it blocks the signals in this thread, later
  // ones inherit that, and so the signals are left for the thread that waits for them.
  sct::watchForInterrupts();
  const std::vector<std::string> words(argv + 1, argv + argc);
  int status = kExitSuccess;
  // The handler for std::exception has to stay last. It would accept a UsageError as well, and the
  // hint and the status 2 would be lost. It also catches what no command handles itself, such as
  // running out of memory.
  try {
    status = run(words);
  } catch (const UsageError& error) {
    fprintf(stderr, "sct: %s\nTry '%s'.\n", error.what(),
            usageHint(words).c_str());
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
  // Puts the remaining output in place before a leak report is written to standard error.
  fflush(stdout);
  reportLeaks();
  return status;
}
