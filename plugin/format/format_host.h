// format_host.h: FormatHost, what a format object needs of the renderer that
// made it, handed down to it so that the format never reaches up into the
// renderer itself.
//
// The renderer implements it and passes itself to each format it creates; it
// outlives them. Called under the renderer's lock, from the format's Init.
#ifndef KVX_PLUGIN_FORMAT_FORMAT_HOST_H_
#define KVX_PLUGIN_FORMAT_FORMAT_HOST_H_

#include "contract/com_ref.h"
#include "contract/interfaces.h"

namespace kvx {

class FormatHost {
 public:
  // The host context the renderer was attached to (borrowed; null before
  // AttachHost): the format makes host buffers and texts through it.
  virtual IUnknown* HostContextForFormat() const = 0;
  // The renderer's own property set, where the format publishes what it
  // learnt of the source; empty when the renderer has none.
  virtual ComRef<IValues> PropertiesForFormat() = 0;
  // The decoder's display name and FourCC for the statistics; a null one
  // leaves that statistic as it was.
  virtual void PublishCodec(const char* displayName, const char* fourCC) = 0;

 protected:
  ~FormatHost() = default;
};

}  // namespace kvx

#endif  // KVX_PLUGIN_FORMAT_FORMAT_HOST_H_
