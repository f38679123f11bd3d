// result.cc: printable names of the result codes, for traces and tests.
#include "contract/result.h"

#include <iterator>

namespace kvx {
// Turns a result code into its printable name by scanning one constant table in order, so a new
// code needs only a new row here.
const ResultNameRow kResultNames[] = {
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

// The header declares the array without a bound, so code that sees only that declaration cannot
// use std::size and needs this count.
const int kResultNameCount = static_cast<int>(std::size(kResultNames));

const char* ResultName(Result rc) {
  for (const ResultNameRow& row : kResultNames) {
    if (row.code == rc) return row.name;
  }
  return nullptr;
}

}  // namespace kvx
