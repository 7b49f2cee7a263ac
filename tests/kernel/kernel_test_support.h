// What the kernel tests share: a temporary folder of real files and the
// UTF-16 names that lead to them.
#ifndef TESTS_KERNEL_KERNEL_TEST_SUPPORT_H
#define TESTS_KERNEL_KERNEL_TEST_SUPPORT_H

#include <stdlib.h>
#if defined(_WIN32)
#include <process.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kernel_test {

// Entries of a folder, "." and ".." not among them.
inline std::size_t countEntries(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(folder);
       it != std::filesystem::directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

// The temporary folder's path is ASCII, so it widens unit by unit; test
// names with other characters are written as u"" literals.
inline std::u16string widenAscii(std::string_view ascii) {
  std::u16string wide;
  for (char character : ascii) {
    if (static_cast<unsigned char>(character) >= 0x80) {
      throw std::invalid_argument("widenAscii: not ASCII");
    }
    wide.push_back(static_cast<char16_t>(character));
  }
  return wide;
}

class TemporaryFolder {
 public:
  TemporaryFolder() {
#if defined(_WIN32)
    // Win32 has no mkdtemp: names are tried until one is new. Forward
    // slashes keep the path in the same form as elsewhere; Win32 takes them.
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0;; ++attempt) {
      const std::filesystem::path candidate =
          base / ("hostkernel-test-" + std::to_string(::_getpid()) + "-" +
                  std::to_string(counter++));
      if (std::filesystem::create_directory(candidate)) {
        path_ = candidate.generic_string();
        break;
      }
      if (attempt == 1000) {
        throw std::runtime_error("cannot make a temporary folder");
      }
    }
#else
    char pattern[] = "/tmp/hostkernel-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      throw std::runtime_error("cannot make a temporary folder");
    }
    path_ = pattern;
#endif
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string path(std::string_view utf8Name) const {
    return path_ + "/" + std::string(utf8Name);
  }
  std::u16string name(std::u16string_view leaf) const {
    return widenAscii(path_) + u"/" + std::u16string(leaf);
  }
  std::size_t entryCount() const { return countEntries(path_); }

 private:
  std::string path_;
};

// Paths are UTF-8; u8path hands them to the system in its own form (UTF-16
// on Windows).
inline bool exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::u8path(path), ignored);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(std::filesystem::u8path(path),
                    std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Descriptors this process has open, to see that a close released one.
inline std::size_t openDescriptorCount() {
  return countEntries("/proc/self/fd");
}

}  // namespace kernel_test

#endif
