// wma_audio_renderer.cc: the identity of the WMA renderer.
#include "plugin/renderer/wma_audio_renderer.h"

#include <new>

#include "plugin/format/wma_format.h"

namespace kvx {
namespace {

// Gives the generic Renderer its WMA identity: the describe calls let the base answer first and
// then replace selected values, while CreateFormat supplies the WMA format object.
constexpr uint32_t kWmaVersion = 0xA000249Du;  // major 10, minor 0
constexpr const char kWmaDescription[] = "Norvane Windows Media Audio Renderer Plugin";
constexpr const char kWmaLegalNotice[] =
    "Windows Media Audio decoding is done by a separately installed decoder library, "
    "under the terms of its own licence.";
// The null entry marks the end, as DescribeRenderer hands out the array without a count.
constexpr const char* const kWmaMimeTypes[] = {"audio/x-kv-wma", nullptr};

}  // namespace

Result WmaAudioRenderer::DescribePlugin(uint32_t* multiInstance, const char** description,
                                        const char** legalNotice, const char** moreInfoUrl,
                                        uint32_t* version) {
  Result rc = Renderer::DescribePlugin(multiInstance, description, legalNotice, moreInfoUrl,
                                       version);
  // The out-pointers are not null-checked here, so nothing is written through them unless the base
  // call succeeded.
  if (Failed(rc)) return rc;
  *description = kWmaDescription;
  *legalNotice = kWmaLegalNotice;
  *version = kWmaVersion;
  return rc;
}

Result WmaAudioRenderer::DescribeRenderer(const char* const** mimeTypes, uint32_t* granularity) {
  Result rc = Renderer::DescribeRenderer(mimeTypes, granularity);
  // Granularity stays as the base left it; the static array outlives the call.
  if (Succeeded(rc)) *mimeTypes = kWmaMimeTypes;
  return rc;
}

const char* WmaAudioRenderer::GetDisplayName() { return "Windows Media Audio"; }
const char* WmaAudioRenderer::GetCodecName() { return "Windows Media Audio 9"; }
const char* WmaAudioRenderer::GetCodecFourCC() { return "WMA9"; }

// Ignores the header; returns null when memory runs out, so callers must check.
AudioFormat* WmaAudioRenderer::CreateFormat(IValues* /*header*/) {
  return new (std::nothrow) WmaFormat(objectFactoryForFormat(), this);
}

}  // namespace kvx
