// result.h: the result codes that cross the boundary between host and plug-in.
//
// A result is a signed 32-bit value: negative is failure, zero or positive is
// success. Test it by sign with Failed()/Succeeded(); compare against one code
// only when that particular code is meant. Every code the plug-in, the host or
// the decoder library returns is named here, so no literal code appears
// anywhere else.
#ifndef KVX_CONTRACT_RESULT_H_
#define KVX_CONTRACT_RESULT_H_

#include <cstdint>

namespace kvx {

using Result = int32_t;

constexpr Result MakeResult(uint32_t bits) { return static_cast<Result>(bits); }

// Plain success.
constexpr Result kOk = 0;
// Success, but a decoder or format has no decoded audio to give yet.
constexpr Result kNoData = MakeResult(0x00040042u);
// The operation exists but has no body here (the base format's decoder).
constexpr Result kNotImplemented = MakeResult(0x80004001u);
// QueryInterface found no row for the identifier.
constexpr Result kNoInterface = MakeResult(0x80004002u);
// General failure: bad input, a missing object, a refused write.
constexpr Result kFail = MakeResult(0x80004005u);
// Not possible in the object's current state (not set up, shared, wrong kind).
constexpr Result kWrongState = MakeResult(0x80040009u);
// A component is missing: the decoder library or its entry point.
constexpr Result kMissingComponent = MakeResult(0x80040017u);
// A dry notification has just started a rebuffer.
constexpr Result kRebufferStarted = MakeResult(0x8004004Eu);
// Memory ran out.
constexpr Result kOutOfMemory = MakeResult(0x8007000Eu);
// An argument was missing or out of range.
constexpr Result kInvalidArg = MakeResult(0x80070057u);

constexpr bool Failed(Result rc) { return rc < 0; }
constexpr bool Succeeded(Result rc) { return rc >= 0; }

// Printable name of a code for traces ("kFail"), or nullptr for a code that
// has no name here.
const char* ResultName(Result rc);

// The name table itself: every named code once, with its name. The one list
// of them; ResultName walks it and the tests check it.
struct ResultNameRow {
  Result code;
  const char* name;
};
extern const ResultNameRow kResultNames[];
extern const int kResultNameCount;

}  // namespace kvx

#endif  // KVX_CONTRACT_RESULT_H_
