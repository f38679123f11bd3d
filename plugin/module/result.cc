// result.cc: printable names of the result codes, for traces and tests.
#include "plugin/module/result.h"

#include <iterator>

namespace kvx {
namespace {

// Maps a result code to its printable name through a constant table searched row by row, and lists
// the same codes in a counted array for callers that walk them.
struct ResultNameRow {
  Result code;
  const char* name;
};

constexpr ResultNameRow kResultNames[] = {
    {kOk, "kOk"},
    {kNoData, "kNoData"},
    {kNotImplemented, "kNotImplemented"},
    {kNoInterface, "kNoInterface"},
    {kFail, "kFail"},
    {kWrongState, "kWrongState"},
    {kMissingComponent, "kMissingComponent"},
    {kRebufferStarted, "kRebufferStarted"},
    {kOutOfMemory, "kOutOfMemory"},
    {kInvalidArg, "kInvalidArg"},
};

}  // namespace

// Repeats the ten codes of kResultNames; one added only here would have no name.
const Result kAllResults[] = {kOk,   kNoData,     kNotImplemented,   kNoInterface,     kFail,
                              kWrongState, kMissingComponent, kRebufferStarted, kOutOfMemory,
                              kInvalidArg};
const int kAllResultCount = static_cast<int>(std::size(kAllResults));

// A code without a row gives null, not a substitute text, so test before printing.
const char* ResultName(Result rc) {
  for (const ResultNameRow& row : kResultNames) {
    if (row.code == rc) return row.name;
  }
  return nullptr;
}

}  // namespace kvx
