// What `sct info` says of a file: the probe's numbers as one line of text
// or one JSON object, with what the record extension adds, and for a file
// that is not SCT, why.
#ifndef LIBSCT_DESCRIBE_H
#define LIBSCT_DESCRIBE_H

#include <optional>
#include <string>
#include <vector>

#include "module.h"
#include "sct_files.h"

namespace sct {

struct Description {
  bool accepted = false;
  // The host could not open the file, so the module was never asked.
  bool unopened = false;
  // The line or the object, without a newline. Text: empty for a file that
  // is not accepted; JSON: always.
  std::string text;
  // Why the file was not accepted, without the name.
  std::string problem;
  // What a lenient read accepted, naming the bytes.
  std::vector<std::string> deviations;
};

// Probes `probed` and describes it: the text names it `shown` (printable),
// the JSON object `given` (the argument as it was, "-" for standard
// input). A refused picture of another format is said to be what it is.
Description describeFile(const FilterModule& module, const std::string& probed,
                         const std::string& shown, const std::string& given,
                         const SctReading& reading, bool json);

}  // namespace sct

#endif
