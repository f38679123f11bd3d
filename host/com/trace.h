// trace.h: the reference host's own trace of interface calls: which object
// was asked for which interface, what a call returned. Off unless asked for,
// either with SetHostTrace(true) or with KVX_HOST_TRACE=1 in the host
// process's environment. Lines go to standard error; any thread may trace.
#ifndef KVX_HOST_COM_TRACE_H_
#define KVX_HOST_COM_TRACE_H_

#include "contract/interfaces.h"

namespace kvx {
namespace host {

bool HostTraceEnabled();
void SetHostTrace(bool enabled);

// One line "host: <object>.<call> -> <result name>", when tracing is on.
void TraceCall(const char* object, const char* call, Result rc);
// One line "host: <object>.QueryInterface(<interface name>) -> <result>".
void TraceQuery(const char* object, const Iid& iid, Result rc);

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_COM_TRACE_H_
