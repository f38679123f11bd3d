// refusal.h: the plain reason for a stream the renderer refused or failed,
// as far as the host can see it: the sub-stream's format record checked as
// the renderer and the decoder library check it, the decoder library's
// loading (host/loader/renderer_plugin.h), the source's own errors.
#ifndef KVX_TOOLS_KVX_PLAY_REFUSAL_H_
#define KVX_TOOLS_KVX_PLAY_REFUSAL_H_

#include <string>

#include "host/session/session_result.h"
#include "host/source/asf_source.h"

namespace kvx::play {

// Why sub-stream `index` of the file cannot be played, empty when nothing
// in its format record explains it.
std::string FormatProblem(const host::AsfSubStream& sub, size_t index);

// The one-line reason for a failed session (without the file's name).
std::string ExplainFailure(const host::SessionResult& result, const host::AsfSource& asf,
                           const std::string& codecDir);

}  // namespace kvx::play

#endif  // KVX_TOOLS_KVX_PLAY_REFUSAL_H_
