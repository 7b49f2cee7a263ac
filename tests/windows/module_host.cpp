// A small host of the module as a real host holds it: the module loaded as a
// shared library with its exports looked up, the real host kernel under it,
// and files on disk.
//
//   sct_module_host generate FOLDER
//       writes the test images gray.sct, rgb.sct and cmyk.sct
//   sct_module_host run MODULE INPUT_FOLDER OUTPUT_FOLDER
//       probes and loads the three images, saves RGB files under several
//       names, checks what it can check on its own and writes everything it
//       decoded and saved to OUTPUT_FOLDER
//
// The same source is built for Linux and for Windows. The outputs of the two
// builds must be equal byte for byte, except for the name field of a saved
// file, which holds the path in the platform's narrow encoding: UTF-8 on
// Linux, the ANSI code page on Windows. That field is checked here instead.
//
// On Windows the four exports are looked up both by name and by ordinal, and
// the two must agree.
#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/filter.h"
#include "host/kernel.h"
#include "host/kernel/host_services.h"
#include "testhost/bitmap_rows.h"
#include "testhost/sct_builder.h"

namespace {

int failures = 0;

void fail(const std::string& message) {
  std::printf("FAIL: %s\n", message.c_str());
  ++failures;
}

void check(bool condition, const std::string& message) {
  if (!condition) fail(message);
}

// ---------------------------------------------------------------------------
// Names. The kernel takes UTF-16; messages are printed in UTF-8.

std::string toUtf8(std::u16string_view text) {
  std::string utf8;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size()) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (code < 0x80) {
      utf8 += static_cast<char>(code);
    } else if (code < 0x800) {
      utf8 += static_cast<char>(0xC0 | (code >> 6));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (code >> 12));
      utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (code >> 18));
      utf8 += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return utf8;
}

#if !defined(_WIN32)
// Command-line arguments are UTF-8 here; well-formed input is assumed, as
// the arguments come from the test script.
std::u16string toUtf16(std::string_view utf8) {
  std::u16string text;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = length == 1   ? lead
                    : length == 2 ? lead & 0x1F
                    : length == 3 ? lead & 0x0F
                                  : lead & 0x07;
    for (int k = 1; k < length && i + k < utf8.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += length;
    if (code >= 0x10000) {
      code -= 0x10000;
      text += static_cast<char16_t>(0xD800 + (code >> 10));
      text += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
      text += static_cast<char16_t>(code);
    }
  }
  return text;
}
#endif

#if defined(_WIN32)
constexpr char16_t kSeparator = u'\\';
#else
constexpr char16_t kSeparator = u'/';
#endif

std::u16string join(const std::u16string& folder, std::u16string_view leaf) {
  return folder + kSeparator + std::u16string(leaf);
}

// ---------------------------------------------------------------------------
// Files through the kernel, so that the outputs go through the same file
// layer as the module's own files.

bool writeWholeFile(const std::u16string& name,
                    const std::vector<uint8_t>& bytes) {
  const FltHandle file =
      hostOpen(name.c_str(),
               HOST_OPEN_CREATE | HOST_OPEN_READ_WRITE | HOST_OPEN_TRUNCATE,
               HOST_PERMISSION_WRITE);
  if (file == FLT_INVALID_HANDLE) {
    fail("cannot create " + toUtf8(name));
    return false;
  }
  const auto count = static_cast<int32_t>(bytes.size());
  const bool written = hostWrite(file, bytes.data(), count) == count;
  const bool closed = hostClose(file) == 0;
  check(written && closed, "cannot write " + toUtf8(name));
  return written && closed;
}

std::vector<uint8_t> readWholeFile(const std::u16string& name) {
  std::vector<uint8_t> bytes;
  const FltHandle file = hostOpen(name.c_str(), HOST_OPEN_READ, 0);
  if (file == FLT_INVALID_HANDLE) {
    fail("cannot open " + toUtf8(name));
    return bytes;
  }
  const int64_t size = hostSeek(file, 0, HOST_SEEK_END);
  if (size >= 0 && size < INT32_MAX && hostSeek(file, 0, HOST_SEEK_SET) == 0) {
    bytes.resize(static_cast<std::size_t>(size));
    const auto count = static_cast<int32_t>(size);
    if (hostRead(file, bytes.data(), count) != count) {
      fail("cannot read " + toUtf8(name));
      bytes.clear();
    }
  } else {
    fail("cannot measure " + toUtf8(name));
  }
  hostClose(file);
  return bytes;
}

// ---------------------------------------------------------------------------
// The test images. The CMYK samples run through many ink combinations; one
// image gives its size in inches, the others in millimetres.

uint8_t mixedSample(int32_t row, int plane, int32_t column) {
  return static_cast<uint8_t>(row * 131 + plane * 71 + column * 29 +
                              (row * column) % 251);
}

struct InputImage {
  const char16_t* leaf;
  testhost::SctBuilder builder;
};

std::vector<InputImage> inputImages() {
  std::vector<InputImage> images;
  // An odd width: every plane line of a padded file has a pad byte.
  images.push_back({u"gray.sct", testhost::SctBuilder(1, 37, 29)});
  // Larger than the kernel's write buffer, padded lines, sizes in inches.
  images.push_back({u"rgb.sct", testhost::SctBuilder(3, 203, 301)});
  images.back()
      .builder.padded()
      .units(1)
      .heightInUnits(".20300000E+01")
      .widthInUnits(".10033333E+01");
  images.push_back({u"cmyk.sct", testhost::SctBuilder(4, 17, 31)});
  images.back().builder.samples(mixedSample);
  return images;
}

int generate(const std::u16string& folder) {
  for (const InputImage& image : inputImages()) {
    writeWholeFile(join(folder, image.leaf), image.builder.bytes());
  }
  return failures == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The module as a loaded library.

struct ModuleEntries {
  void* library = nullptr;
  FltInfoEntry info = nullptr;
  FltLoadEntry load = nullptr;
  FltSaveEntry save = nullptr;
  FltLoadHook loadHook = nullptr;
};

template <typename Function>
Function asFunction(void* address) {
  Function function;
  static_assert(sizeof function == sizeof address, "code addresses");
  std::memcpy(&function, &address, sizeof function);
  return function;
}

#if defined(_WIN32)

void* exportByName(HMODULE module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}

void* exportByOrdinal(HMODULE module, WORD ordinal) {
  return reinterpret_cast<void*>(
      GetProcAddress(module, MAKEINTRESOURCEA(ordinal)));
}

bool openModule(const std::u16string& path, ModuleEntries* entries) {
  const HMODULE module = LoadLibraryW(reinterpret_cast<LPCWSTR>(path.c_str()));
  if (module == nullptr) {
    fail("LoadLibraryW cannot load " + toUtf8(path) + " (error " +
         std::to_string(GetLastError()) + ")");
    return false;
  }
  struct Export {
    const char* name;
    WORD ordinal;
    void** slot;
  };
  void* addresses[4] = {};
  const Export exports[] = {
      {FLT_EXPORT_INFO, 1, &addresses[0]},
      {FLT_EXPORT_LOAD, 2, &addresses[1]},
      {FLT_EXPORT_SAVE, 3, &addresses[2]},
      {FLT_EXPORT_LOAD_HOOK, 4, &addresses[3]},
  };
  for (const Export& entry : exports) {
    void* byName = exportByName(module, entry.name);
    void* byOrdinal = exportByOrdinal(module, entry.ordinal);
    check(byName != nullptr, std::string("no export named ") + entry.name);
    check(byOrdinal != nullptr,
          "no export at ordinal " + std::to_string(entry.ordinal));
    check(byName == byOrdinal, std::string(entry.name) + " and ordinal " +
                                   std::to_string(entry.ordinal) +
                                   " are different functions");
    *entry.slot = byName;
  }
  // Nothing beyond the four: no fifth ordinal, no decorated aliases.
  check(exportByOrdinal(module, 5) == nullptr, "an export at ordinal 5");
  for (const char* decorated :
       {"fltInfo@4", "fltLoad@4", "fltSave@4", "QUIM_Load@0", "_QUIM_Load"}) {
    check(exportByName(module, decorated) == nullptr,
          std::string("an export named ") + decorated);
  }
  entries->library = module;
  entries->info = asFunction<FltInfoEntry>(addresses[0]);
  entries->load = asFunction<FltLoadEntry>(addresses[1]);
  entries->save = asFunction<FltSaveEntry>(addresses[2]);
  entries->loadHook = asFunction<FltLoadHook>(addresses[3]);
  return failures == 0;
}

// The module's detach notification comes with the unload.
void closeModule(const ModuleEntries& module) {
  check(FreeLibrary(static_cast<HMODULE>(module.library)) != 0,
        "FreeLibrary failed");
}

#else

bool openModule(const std::u16string& path, ModuleEntries* entries) {
  void* module = dlopen(toUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fail(std::string("dlopen: ") + dlerror());
    return false;
  }
  void* addresses[4] = {
      dlsym(module, FLT_EXPORT_INFO), dlsym(module, FLT_EXPORT_LOAD),
      dlsym(module, FLT_EXPORT_SAVE), dlsym(module, FLT_EXPORT_LOAD_HOOK)};
  for (void* address : addresses) {
    check(address != nullptr, "an export is missing");
  }
  entries->library = module;
  entries->info = asFunction<FltInfoEntry>(addresses[0]);
  entries->load = asFunction<FltLoadEntry>(addresses[1]);
  entries->save = asFunction<FltSaveEntry>(addresses[2]);
  entries->loadHook = asFunction<FltLoadHook>(addresses[3]);
  return failures == 0;
}

void closeModule(const ModuleEntries& module) {
  check(dlclose(module.library) == 0, "dlclose failed");
}

#endif

// ---------------------------------------------------------------------------
// Probe.

std::string describe(const FltFileInfo& info) {
  return "format " + std::to_string(info.format) + "\nwidth " +
         std::to_string(info.width) + "\nheight " +
         std::to_string(info.height) + "\nbitsPerPixel " +
         std::to_string(info.bitsPerPixel) + "\nimageBytes " +
         std::to_string(fltUInt64Get(info.imageBytes)) + "\nxResolution " +
         std::to_string(info.xResolution) + "\nyResolution " +
         std::to_string(info.yResolution) + "\n";
}

bool probe(const ModuleEntries& module, const std::u16string& name,
           FltFileInfo* info) {
  const FltHandle file = hostOpen(name.c_str(), HOST_OPEN_READ, 0);
  if (file == FLT_INVALID_HANDLE) {
    fail("cannot open " + toUtf8(name));
    return false;
  }
  FltInfoRequest request;
  std::memset(&request, 0, sizeof request);
  std::memset(info, 0, sizeof *info);
  request.file = file;
  request.fileInfo = info;
  const int32_t result = module.info(&request);
  check(result == FLT_SUCCESS,
        "fltInfo on " + toUtf8(name) + " returned " + std::to_string(result));
  // The probe works on the host's handle and leaves it open.
  check(hostClose(file) == 0, "fltInfo closed the host's handle");
  return result == FLT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Load: the rows go into the bitmap that the loader set up through the
// kernel.

struct RowLog {
  int32_t nextRow = 0;
  bool flagsRight = true;
};

int32_t FLT_CALL FLT_REALIGN receiveRow(FltHostValue context, FltBitmap* bitmap,
                                        const uint8_t* rowBuffer,
                                        uint32_t rowFlags, int32_t row,
                                        int32_t rowCount,
                                        FltHostValue userData) {
  auto* log = reinterpret_cast<RowLog*>(context);
  uint32_t expected = FLT_ROWFLAGS_ALWAYS;
  if (row == 0) expected |= FLT_ROWFLAG_FIRST;
  if (row == bitmap->height - 1) expected |= FLT_ROWFLAG_LAST;
  if (row != log->nextRow || rowFlags != expected || rowCount != 1 ||
      userData != context) {
    log->flagsRight = false;
  }
  ++log->nextRow;
  testhost::storeRow(bitmap, row, rowBuffer);
  return 1;
}

using testhost::rowBytes;

bool load(const ModuleEntries& module, const std::u16string& name,
          FltBitmap* bitmap) {
  std::memset(bitmap, 0, sizeof *bitmap);
  bitmap->structSize = sizeof *bitmap;
  RowLog log;
  FltLoadRequest request;
  std::memset(&request, 0, sizeof request);
  request.fileName = name.c_str();
  request.bitmap = bitmap;
  request.rowCallback = receiveRow;
  request.callbackContext = reinterpret_cast<FltHostValue>(&log);
  request.callbackUserData = reinterpret_cast<FltHostValue>(&log);
  const int32_t result = module.load(&request);
  check(result == FLT_SUCCESS,
        "fltLoad on " + toUtf8(name) + " returned " + std::to_string(result));
  check(log.flagsRight && log.nextRow == bitmap->height,
        "fltLoad on " + toUtf8(name) + " delivered rows out of order");
  check(bitmap->rowOrder == 1 && bitmap->colorOrder == 1,
        "fltLoad did not set the row and colour order");
  return result == FLT_SUCCESS && bitmap->pixels != nullptr;
}

// ---------------------------------------------------------------------------
// Save. prepareSave hands the writer a row buffer and, for a 32-bit bitmap,
// a 24-bit copy put into the request, which the writer reads again after
// the call.

struct SaveHost {
  FltSaveRequest* request = nullptr;
  FltBitmap converted{};
  std::vector<uint8_t> rowBuffer;
  int finishCalls = 0;
};

int32_t FLT_CALL FLT_REALIGN
prepareSave(FltBitmap* bitmap, FltHostValue* saveState1,
            FltHostValue saveValueA, FltHostValue* saveState2,
            uint8_t** saveRowBuffer, int32_t one, FltHostValue saveValueC,
            FltHostValue saveValueD, FltHostValue* saveState3) {
  auto* host = reinterpret_cast<SaveHost*>(saveValueA);
  // The writer's own words carry the host's state on to finishSave.
  *saveState1 = saveValueA;
  *saveState3 = 0;
  if (one != 1 || *saveState2 != 0x5A5A || saveValueC != 0xC ||
      saveValueD != 0xD) {
    fail("prepareSave received the wrong values");
  }
  if (bitmap->bitsPerPixel == 32) {
    host->converted.structSize = sizeof host->converted;
    if (hostInitBitmap(&host->converted, sizeof host->converted, bitmap->width,
                       bitmap->height, 24) != 1) {
      return 0;
    }
    for (int32_t row = 0; row < bitmap->height; ++row) {
      const uint8_t* from =
          bitmap->pixels + static_cast<std::size_t>(row) *
                               static_cast<std::size_t>(bitmap->bytesPerLine);
      uint8_t* to = host->converted.pixels +
                    static_cast<std::size_t>(row) *
                        static_cast<std::size_t>(host->converted.bytesPerLine);
      for (int32_t column = 0; column < bitmap->width; ++column) {
        std::memcpy(to + 3 * column, from + 4 * column, 3);
      }
    }
    host->converted.rowOrder = bitmap->rowOrder;
    host->request->bitmap = &host->converted;
    bitmap = &host->converted;
  }
  host->rowBuffer.assign(testhost::saveRowBufferBytes(*bitmap), 0);
  *saveRowBuffer = host->rowBuffer.data();
  return 1;
}

int32_t FLT_CALL FLT_REALIGN finishSave(FltBitmap*, FltHostValue* saveState1,
                                        FltHostValue*, uint8_t**,
                                        FltHostValue*) {
  ++reinterpret_cast<SaveHost*>(*saveState1)->finishCalls;
  return 1;
}

bool save(const ModuleEntries& module, FltBitmap* bitmap,
          const std::u16string& name) {
  SaveHost host;
  FltSaveRequest request;
  std::memset(&request, 0, sizeof request);
  host.request = &request;
  request.fileName = name.c_str();
  request.bitmap = bitmap;
  request.saveValueA = reinterpret_cast<FltHostValue>(&host);
  request.saveValueB = 0x5A5A;
  request.saveValueC = 0xC;
  request.saveValueD = 0xD;
  request.prepareSave = prepareSave;
  request.finishSave = finishSave;
  const int32_t result = module.save(&request);
  check(result == FLT_SUCCESS,
        "fltSave to " + toUtf8(name) + " returned " + std::to_string(result));
  check(host.finishCalls == 1, "finishSave was not called exactly once");
  if (host.converted.pixels != nullptr) hostReleaseBitmap(&host.converted);
  return result == FLT_SUCCESS;
}

// ---------------------------------------------------------------------------
// The name field of a saved file: the path in the platform's narrow
// encoding with a 0x00 behind it and spaces after, or 79 spaces and a 0x00
// when the path does not fit.

std::vector<uint8_t> nameField(const std::u16string& name) {
  std::vector<uint8_t> file = readWholeFile(name);
  if (file.size() < 80) return {};
  return std::vector<uint8_t>(file.begin(), file.begin() + 80);
}

std::vector<uint8_t> fieldHolding(std::string_view narrow) {
  std::vector<uint8_t> field(80, ' ');
  std::memcpy(field.data(), narrow.data(), narrow.size());
  field[narrow.size()] = 0;
  return field;
}

std::vector<uint8_t> fallbackField() {
  return fieldHolding(std::string(79, ' '));
}

std::string fieldText(const std::vector<uint8_t>& field) {
  const auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return std::string(field.begin(), end);
}

bool isAscii(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char16_t unit) { return unit < 0x80; });
}

std::string asciiOf(std::u16string_view text) {
  return std::string(text.begin(), text.end());
}

std::u16string toUtf16Ascii(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// A path that needs more than the field's 79 bytes falls back; ASCII paths
// are the same bytes in every narrow encoding.
void checkAsciiNameField(const std::u16string& name) {
  const std::vector<uint8_t> field = nameField(name);
  const std::vector<uint8_t> expected =
      name.size() <= 79 ? fieldHolding(asciiOf(name)) : fallbackField();
  check(field == expected, "name field of a " + std::to_string(name.size()) +
                               "-character path: \"" + fieldText(field) + "\"");
}

// A non-ASCII path: the field must read back as the path, except that a
// character the narrow encoding cannot hold may stand as "?".
void checkNarrowNameField(const std::u16string& name) {
  const std::vector<uint8_t> field = nameField(name);
  const std::string narrow = fieldText(field);
  check(field == fieldHolding(narrow), "name field is not text, 0x00, spaces");
#if defined(_WIN32)
  const UINT codePage = GetACP();
  std::u16string back(80, u'\0');
  const int units = MultiByteToWideChar(
      codePage, 0, narrow.data(), static_cast<int>(narrow.size()),
      reinterpret_cast<LPWSTR>(&back[0]), static_cast<int>(back.size()));
  back.resize(units > 0 ? static_cast<std::size_t>(units) : 0);
  bool readsBack = back.size() == name.size();
  for (std::size_t i = 0; readsBack && i < name.size(); ++i) {
    readsBack = back[i] == name[i] || (back[i] == u'?' && name[i] >= 0x80);
  }
  check(readsBack, "name field in code page " + std::to_string(codePage) +
                       " does not read back as " + toUtf8(name) + ": \"" +
                       narrow + "\"");
  std::printf("  name field in code page %u: %s\n", codePage,
              toUtf8(back).c_str());
#else
  check(narrow == toUtf8(name),
        "name field is not the UTF-8 path: \"" + narrow + "\"");
#endif
}

// ---------------------------------------------------------------------------

int run(const std::u16string& modulePath, const std::u16string& inputFolder,
        const std::u16string& outputFolder) {
  ModuleEntries module;
  if (!openModule(modulePath, &module)) return 1;

  const int32_t hookResult = module.loadHook();
  check(hookResult == 1,
        "the load hook returned " + std::to_string(hookResult));
  const std::vector<FltLoadHook> registered = hostRegisteredModules();
  check(std::find(registered.begin(), registered.end(), module.loadHook) !=
            registered.end(),
        "the load hook did not register its own address");

  FltBitmap rgb{};
  FltBitmap cmyk{};
  for (const InputImage& image : inputImages()) {
    const std::u16string input = join(inputFolder, image.leaf);
    const std::string leaf = toUtf8(image.leaf);
    FltFileInfo info;
    if (!probe(module, input, &info)) continue;
    const std::string text = describe(info);
    writeWholeFile(join(outputFolder, std::u16string(image.leaf) + u".info"),
                   std::vector<uint8_t>(text.begin(), text.end()));
    FltBitmap bitmap;
    if (!load(module, input, &bitmap)) continue;
    check(bitmap.width == info.width && bitmap.height == info.height,
          leaf + ": the loaded size is not the probed size");
    writeWholeFile(join(outputFolder, std::u16string(image.leaf) + u".pixels"),
                   rowBytes(bitmap));
    std::printf("ok: %s %dx%d, %d bits per pixel\n", leaf.c_str(), bitmap.width,
                bitmap.height, bitmap.bitsPerPixel);
    if (bitmap.bitsPerPixel == 24) {
      rgb = bitmap;
    } else if (bitmap.bitsPerPixel == 32) {
      cmyk = bitmap;
    } else {
      hostReleaseBitmap(&bitmap);
    }
  }

  if (rgb.pixels != nullptr) {
    // The RGB image under names of every kind; a round trip must give back
    // the pixels.
    const std::u16string plain = join(outputFolder, u"rgb-saved.sct");
    if (save(module, &rgb, plain)) {
      FltBitmap again;
      if (load(module, plain, &again)) {
        check(rowBytes(again) == rowBytes(rgb),
              "the saved RGB image does not load back as it was");
        hostReleaseBitmap(&again);
      }
      checkAsciiNameField(plain);
    }
    for (const char16_t* leaf :
         {u"gr\u00FC\u00DFe \u00E9t\u00E9.sct", u"\u65E5\u672C\u8A9E.sct"}) {
      const std::u16string name = join(outputFolder, leaf);
      if (save(module, &rgb, name)) checkNarrowNameField(name);
    }
    // Paths of exactly 79 and 80 bytes: the field holds 79 and a 0x00.
    if (isAscii(outputFolder) && outputFolder.size() < 60) {
      for (std::size_t length : {std::size_t{79}, std::size_t{80}}) {
        // "long79-nnn.sct": the total length varies with the folder's.
        const std::u16string prefix =
            u"long" + toUtf16Ascii(std::to_string(length)) + u"-";
        const std::size_t fill =
            length - outputFolder.size() - 1 - prefix.size() - 4;
        const std::u16string leaf =
            prefix + std::u16string(fill, u'n') + u".sct";
        const std::u16string name = join(outputFolder, leaf);
        if (save(module, &rgb, name)) checkAsciiNameField(name);
      }
    } else {
      fail("the output folder must have a short ASCII path");
    }
    hostReleaseBitmap(&rgb);
  }
  if (cmyk.pixels != nullptr) {
    save(module, &cmyk, join(outputFolder, u"cmyk-saved.sct"));
    hostReleaseBitmap(&cmyk);
  }

  // A call from a thread of its own: on Windows the module hears of the
  // thread's start and end as well.
  std::thread worker([&module, &inputFolder] {
    FltFileInfo info;
    probe(module, join(inputFolder, u"gray.sct"), &info);
  });
  worker.join();

  closeModule(module);
  check(hostOpenFileCount() == 0, "files are still open");
  if (!hostMemoryIsClean()) fail(hostMemoryReport());
  std::printf("%s: %d problem(s)\n", failures == 0 ? "passed" : "failed",
              failures);
  return failures == 0 ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: sct_module_host generate FOLDER\n"
               "       sct_module_host run MODULE INPUT_FOLDER "
               "OUTPUT_FOLDER\n");
  return 2;
}

int hostMain(const std::vector<std::u16string>& arguments) {
  if (arguments.size() == 3 && arguments[1] == u"generate") {
    return generate(arguments[2]);
  }
  if (arguments.size() == 5 && arguments[1] == u"run") {
    return run(arguments[2], arguments[3], arguments[4]);
  }
  return usage();
}

}  // namespace

#if defined(_WIN32)
// The wide entry point: arguments arrive as UTF-16, whatever the code page.
int wmain(int argumentCount, wchar_t** argumentValues) {
  std::vector<std::u16string> arguments;
  for (int i = 0; i < argumentCount; ++i) {
    arguments.emplace_back(
        reinterpret_cast<const char16_t*>(argumentValues[i]));
  }
  return hostMain(arguments);
}
#else
int main(int argumentCount, char** argumentValues) {
  std::vector<std::u16string> arguments;
  for (int i = 0; i < argumentCount; ++i) {
    arguments.push_back(toUtf16(argumentValues[i]));
  }
  return hostMain(arguments);
}
#endif
