// iid.cc: printable names of the interface identifiers, for traces and tests.
#include "contract/iid.h"

#include <iterator>

namespace kvx {
const IidNameRow kIidNames[] = {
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
    {&kIidDecoderSettings, "IDecoderSettings"},
    {&kIidHostBuffer, "IHostBuffer"},
};
const int kIidNameCount = static_cast<int>(std::size(kIidNames));

const char* IidName(const Iid& iid) {
  for (const IidNameRow& row : kIidNames) {
    if (IidEquals(*row.iid, iid)) return row.name;
  }
  return nullptr;
}

}  // namespace kvx
