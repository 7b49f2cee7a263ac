// The colour library's side of hostcolor_icc.so: the library is loaded from
// the colour library's own folder on the first ICC call and stays loaded;
// each call goes through its entry table. Where it cannot be loaded, every
// profile is refused with the loader's reason, as in a build without lcms2.
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "host/color/icc_library.h"

namespace host_color {

namespace {

// The folder this library was loaded from.
std::string ownFolder() {
  Dl_info info = {};
  if (dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 ||
      info.dli_fname == nullptr) {
    return ".";
  }
  const std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

struct Loaded {
  const IccEntries* entries = nullptr;
  std::string problem;  // why there are none
};

const Loaded& loaded() {
  static std::once_flag once;
  static Loaded* library = new Loaded;
  std::call_once(once, [] {
    const std::string path = ownFolder() + "/hostcolor_icc.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = dlerror();
      library->problem = reason != nullptr ? reason : path + ": cannot be loaded";
      return;
    }
    const auto lookUp = reinterpret_cast<const IccEntries* (*)()>(
        dlsym(handle, HOST_COLOR_ICC_ENTRIES_EXPORT));
    const IccEntries* entries = lookUp != nullptr ? lookUp() : nullptr;
    if (entries == nullptr || entries->size != sizeof(IccEntries)) {
      library->problem = path + ": not the colour library's ICC library";
      dlclose(handle);
      return;
    }
    library->entries = entries;
  });
  return *library;
}

const IccEntries* entries() { return loaded().entries; }

std::string missing() {
  return "this installation's ICC colour management is missing (" +
         loaded().problem + ")";
}

}  // namespace

// Only the library makes transforms, so one to delete means it is loaded.
void IccTransformDeleter::operator()(const IccTransform* transform) const {
  if (transform != nullptr) entries()->deleteIccTransform(transform);
}

IccTransformPointer makeIccTransform(const clr::SettingsRequest& request,
                                     std::string* error) {
  if (entries() == nullptr) {
    *error = request.cmykProfilePath + ": cannot be used: " + missing();
    return nullptr;
  }
  return entries()->makeIccTransform(request, error);
}

void convertWithIcc(const IccTransform& transform, const uint8_t* source,
                    uint8_t* destination, size_t pixelCount) {
  entries()->convertWithIcc(transform, source, destination, pixelCount);
}

std::string describeIcc(const IccTransform& transform) {
  return entries()->describeIcc(transform);
}

}  // namespace host_color

namespace clr {

using host_color::entries;

bool iccAvailable() { return entries() != nullptr; }

std::string iccEngineVersion() {
  return entries() != nullptr ? entries()->iccEngineVersion() : "";
}

std::shared_ptr<const ImageTransform> makeImageTransform(
    const TransformRequest& request, std::string* error) {
  if (entries() == nullptr) {
    if (error != nullptr) {
      *error = "colour profiles cannot be used: " + host_color::missing();
    }
    return nullptr;
  }
  return entries()->makeImageTransform(request, error);
}

void transformImagePixels(const ImageTransform& transform,
                          const uint8_t* source, uint8_t* destination,
                          size_t pixelCount) {
  entries()->transformImagePixels(transform, source, destination, pixelCount);
}

std::string sourceDescription(const ImageTransform& transform) {
  return entries()->sourceDescription(transform);
}

std::string destinationDescription(const ImageTransform& transform) {
  return entries()->destinationDescription(transform);
}

// Too short to be a profile: nothing to load the library for.
PixelLayout profileLayoutOf(const std::vector<uint8_t>& profile, bool* known) {
  *known = false;
  if (profile.size() < 128 || entries() == nullptr) return PixelLayout::Bgr8;
  return entries()->profileLayoutOf(profile, known);
}

std::string profileDescriptionOf(const std::vector<uint8_t>& profile) {
  if (profile.size() < 128 || entries() == nullptr) return "";
  return entries()->profileDescriptionOf(profile);
}

}  // namespace clr
