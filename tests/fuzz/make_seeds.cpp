// Writes the fuzzer's seed corpus into a folder: the test host's sample
// files (valid gray, RGB and CMYK headers, padded, unpadded, truncated, with
// stray bytes, and a few broken headers) and some headers whose sizes the
// loader must take care with. Generated at build time, so that no binary
// file is kept in the repository.
#include <stdio.h>

#include <string>
#include <vector>

#include "testhost/sct_builder.h"

namespace {

using testhost::SctBuilder;
using testhost::SctFixture;

std::vector<SctFixture> sizeFixtures() {
  std::vector<SctFixture> fixtures;
  auto add = [&fixtures](std::string name, std::string reason,
                         const SctBuilder& builder) {
    fixtures.push_back({std::move(name), std::move(reason), builder.bytes()});
  };
  add("width-buffers-overflow",
      "5 x width does not fit 32 bits: refused before any allocation",
      SctBuilder(3, 2, 2).widthText("00429496730").dataLines(0));
  add("negative-width", "lines above 0 with a negative width",
      SctBuilder(4, 2, 2).widthText("-0000000003").dataLines(0));
  add("tall-and-empty", "many lines, no data area: every row read short",
      SctBuilder(1, 2, 2).linesText("00000003000").dataLines(0));
  add("cmyk-odd-trailing", "four separations, odd width, stray bytes after",
      SctBuilder(4, 3, 7).trailing({9, 8, 7, 6, 5}));
  add("gray-wide-padded", "one separation, a wider odd line, padded",
      SctBuilder(1, 4, 33).padded());
  return fixtures;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written =
      fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  std::vector<SctFixture> fixtures = testhost::sampleFixtures();
  for (SctFixture& fixture : sizeFixtures()) fixtures.push_back(fixture);
  for (const SctFixture& fixture : fixtures) {
    const std::string path = folder + "/" + fixture.name + ".sct";
    if (!writeFile(path, fixture.bytes)) {
      fprintf(stderr, "%s: %s: cannot write the seed file\n", argv[0],
              path.c_str());
      return 1;
    }
  }
  printf("%zu seed files in %s\n", fixtures.size(), folder.c_str());
  return 0;
}
