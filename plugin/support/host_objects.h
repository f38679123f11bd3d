// host_objects.h: buffers, property sets and component requests obtained
// from the host.
//
// The plug-in does not construct the buffers and property sets it hands to
// the host: it asks the host's object factory, found through the host context
// (the IUnknown the renderer got in AttachHost). These functions release every
// reference they take for their own use on every path; what they store in an
// in/out holder belongs to the caller. A missing argument gives kFail; the
// host's failures are passed on unchanged. No state; callable from any thread
// that may call the host objects involved.
#ifndef KVX_PLUGIN_SUPPORT_HOST_OBJECTS_H_
#define KVX_PLUGIN_SUPPORT_HOST_OBJECTS_H_

#include <cstdint>

#include "contract/com_ref.h"
#include "contract/interfaces.h"

namespace kvx {

// Replaces `buffer` with a new empty buffer from the host's factory. Without
// a context, or when the context has no factory, `buffer` is left alone;
// otherwise it is emptied before the factory is asked. A factory that reports
// success without an object gives kFail.
[[nodiscard]] Result CreateHostBuffer(ComRef<IBuffer>& buffer, IUnknown* context);

// CreateHostBuffer, then Assign(data, size). kFail for no data or a size of
// 0. When Assign fails the new buffer still stays in `buffer`.
[[nodiscard]] Result CreateHostBufferFrom(ComRef<IBuffer>& buffer, const uint8_t* data,
                                          uint32_t size, IUnknown* context);

// As CreateHostBuffer, for a property set.
[[nodiscard]] Result CreateHostValues(ComRef<IValues>& values, IUnknown* context);

// A new host buffer holding `text` and its NUL. `buffer` changes only on
// success; kFail for no text.
[[nodiscard]] Result CreateHostTextBuffer(ComRef<IBuffer>& buffer, const char* text,
                                          IUnknown* context);

// Stores `text` as the string property `name` of `values`, through a host
// text buffer. kFail for no property set, name or text.
[[nodiscard]] Result SetTextProperty(IValues* values, const char* name, const char* text,
                                     IUnknown* context);

// Asks the host for the component named by `text` (a newer renderer, a
// missing decoder) with AddRequest(0, text buffer, 0, 0) and returns its
// result. kFail for no or empty text, no context, or a context that lacks
// the request interface, the factory or a buffer.
[[nodiscard]] Result RequestUpgrade(const char* text, IUnknown* context);

}  // namespace kvx

#endif  // KVX_PLUGIN_SUPPORT_HOST_OBJECTS_H_
