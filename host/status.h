// Names and user texts for the statuses a filter entry point returns.
//
// One table serves every message a host prints about a filter result, so a
// code reads the same wherever it appears: "not a valid SCT header
// (FLT_ERR_INVALID_FORMAT, -9)". Besides the filter's own codes, fltLoad
// passes a colour library failure through and fltSave one of the host's
// prepareSave; those values are not the filter's and get a generic text
// that still shows the number.
#ifndef HOST_STATUS_H
#define HOST_STATUS_H

#include <stdint.h>

#include <string>

#include "filter.h"

struct FltStatusEntry {
  int32_t status;
  const char* name;  // the constant's name in filter.h
  const char* text;  // what it means to someone running the host
};

inline constexpr FltStatusEntry kFltStatusTable[] = {
    {FLT_SUCCESS, "FLT_SUCCESS", "success"},
    {FLT_ERR_NO_MEMORY, "FLT_ERR_NO_MEMORY", "out of memory"},
    {FLT_ERR_FILE_READ, "FLT_ERR_FILE_READ",
     "cannot read the SCT header (file too short or unreadable)"},
    {FLT_ERR_FILE_WRITE, "FLT_ERR_FILE_WRITE",
     "cannot write the file (disk full or I/O error)"},
    {FLT_ERR_INVALID_FORMAT, "FLT_ERR_INVALID_FORMAT",
     "not a valid SCT header"},
    {FLT_ERR_FILE_OPEN, "FLT_ERR_FILE_OPEN", "cannot open the file"},
    {FLT_ERR_FILE_CREATE, "FLT_ERR_FILE_CREATE", "cannot create the file"},
    {FLT_ERR_BITS_PER_PIXEL, "FLT_ERR_BITS_PER_PIXEL",
     "the bitmap cannot be saved at its depth or width"},
};

// The table's entry for `status`, or null for a value that is not one of
// the filter's codes.
inline const FltStatusEntry* fltStatusFind(int32_t status) {
  for (const FltStatusEntry& entry : kFltStatusTable) {
    if (entry.status == status) return &entry;
  }
  return nullptr;
}

// "FLT_ERR_INVALID_FORMAT", or "status -102" for a value outside the table.
inline std::string fltStatusName(int32_t status) {
  const FltStatusEntry* entry = fltStatusFind(status);
  if (entry != nullptr) return entry->name;
  return "status " + std::to_string(status);
}

// The short user text alone: "not a valid SCT header".
inline std::string fltStatusText(int32_t status) {
  const FltStatusEntry* entry = fltStatusFind(status);
  if (entry != nullptr) return entry->text;
  return "failed with status " + std::to_string(status) +
         " from the colour library or the host";
}

// The text with the code: "not a valid SCT header (FLT_ERR_INVALID_FORMAT,
// -9)", or "failed with status -102 from the colour library or the host".
inline std::string fltStatusMessage(int32_t status) {
  const FltStatusEntry* entry = fltStatusFind(status);
  if (entry == nullptr) return fltStatusText(status);
  return std::string(entry->text) + " (" + entry->name + ", " +
         std::to_string(status) + ")";
}

#endif
