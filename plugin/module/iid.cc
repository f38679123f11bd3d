// iid.cc: printable names of the interface identifiers, for traces and tests.
#include "plugin/module/iid.h"

#include <iterator>

namespace kvx {
namespace {

// Turns an interface identifier into its printable name by searching a constant table from the
// top, and offers the same identifiers as an array with its length, for callers that walk them
// all. The two lists are written out separately, and nothing here checks one against the other.
struct IidNameRow {
  const Iid* iid;
  const char* name;
};

constexpr IidNameRow kIidNames[] = {
    {&kIidUnknown, "IUnknown"},
    {&kIidPlugin, "IPlugin"},
    {&kIidRenderer, "IRenderer"},
    {&kIidStatistics, "IStatistics"},
    {&kIidInterruptSafety, "IInterruptSafety"},
    {&kIidUnderflowNotification, "IUnderflowNotification"},
    {&kIidObjectFactory, "IObjectFactory"},
    {&kIidBuffer, "IBuffer"},
    {&kIidPacket, "IPacket"},
    {&kIidValues, "IValues"},
    {&kIidMediaStreamAudio, "IMediaStreamAudio"},
    {&kIidAudioPlayer, "IAudioPlayer"},
    {&kIidAudioStreamEx, "IAudioStreamEx"},
    {&kIidErrorMessages, "IErrorMessages"},
    {&kIidRegistry, "IRegistry"},
    {&kIidUpgradeRequests, "IUpgradeRequests"},
    {&kClsidDllAccess, "IDllAccess"},
    {&kIidLogPosition, "ILogPosition"},
    {&kIidLogWriter, "ILogWriter"},
    {&kIidAudioDecoder, "IAudioDecoder"},
    {&kIidDecoderTiming, "IDecoderTiming"},
    {&kIidDecoderConfig, "IDecoderConfig"},
};

}  // namespace

// Holds the same 22 identifiers as kIidNames, in the same order. A new identifier needs an entry
// in both: listed only here, it would get a null name from IidName.
const Iid* const kAllIids[] = {
    &kIidUnknown,      &kIidPlugin,         &kIidRenderer,     &kIidStatistics,
    &kIidInterruptSafety, &kIidUnderflowNotification, &kIidObjectFactory, &kIidBuffer,
    &kIidPacket,       &kIidValues,         &kIidMediaStreamAudio, &kIidAudioPlayer,
    &kIidAudioStreamEx, &kIidErrorMessages, &kIidRegistry,     &kIidUpgradeRequests,
    &kClsidDllAccess,  &kIidLogPosition,    &kIidLogWriter,    &kIidAudioDecoder,
    &kIidDecoderTiming, &kIidDecoderConfig,
};
const int kAllIidCount = static_cast<int>(std::size(kAllIids));

// The name is a string literal: the caller must not free it, and it lasts only while the library
// stays loaded. An identifier without a row gives null, so test before printing.
const char* IidName(const Iid& iid) {
  for (const IidNameRow& row : kIidNames) {
    if (IidEquals(*row.iid, iid)) return row.name;
  }
  return nullptr;
}

}  // namespace kvx
