// A fixture for the fltInfo tests: one file probed at a time into info_,
// through a handle the host opened; the probe works on it and never closes
// it. The same files can be loaded, for the tests that hold the probe's
// report against what the loader does.
#ifndef SCT_TESTS_FILTER_PROBE_FIXTURE_H
#define SCT_TESTS_FILTER_PROBE_FIXTURE_H

#include <string.h>

#include <vector>

#include "testhost/entry_points.h"
#include "testhost/fixture.h"

namespace testhost {

class ProbeTest : public HostTest {
 protected:
  void TearDown() override {
    closeProbedFile();
    HostTest::TearDown();
  }
  void nextCase() override {
    closeProbedFile();
    HostTest::nextCase();
  }

  void closeProbedFile() {
    if (handle_ == FLT_INVALID_HANDLE) return;
    EXPECT_TRUE(host().isOpen(handle_)) << "fltInfo closed the host's file";
    host().closeForTest(handle_);
    handle_ = FLT_INVALID_HANDLE;
  }

  // fltInfo on `bytes` as the file "probe.sct", into info_ as it stands.
  int32_t probeInto(const std::vector<uint8_t>& bytes) {
    host().addFile("probe.sct", bytes);
    handle_ = host().openForTest("probe.sct");
    FltInfoRequest request;
    memset(&request, 0, sizeof request);
    request.file = handle_;
    request.fileInfo = &info_;
    return fltInfo(&request);
  }

  // fltLoad of `bytes` as the file "image.sct" into a fresh descriptor, with
  // the load request's extension when one is given.
  int32_t loadWith(const std::vector<uint8_t>& bytes,
                   const FltLoadExtension* extension) {
    static const char16_t kLoadedName[] = u"image.sct";
    host().addFile(kLoadedName, bytes);
    FltLoadRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = kLoadedName;
    request.bitmap = host().newDescriptor();
    request.rowCallback = testhost::rowCallback;
    if (extension != nullptr) request.extension = *extension;
    return fltLoad(&request);
  }

  FltFileInfo info_;
  FltHandle handle_ = FLT_INVALID_HANDLE;
};

}  // namespace testhost

#endif
