// plugin_report.cc: the plug-in's self-description, as a player's
// "about plug-ins" page would show it.
#include "tools/kvx-play/plugin_report.h"

#include <cinttypes>
#include <string>
#include <vector>

#include "contract/com_ref.h"
#include "contract/interfaces.h"
#include "host/loader/plugin_loader.h"
#include "tools/kvx-play/summary.h"

namespace kvx::play {
namespace {

// What the report holds, gathered before it is printed.
struct Report {
  std::string path;
  // Set only when DescribePlugin succeeded; otherwise both printers leave its fields out.
  bool described = false;
  uint32_t multiInstance = 0, version = 0;
  std::string description, legal, url;
  std::vector<std::string> types;
  uint32_t granularity = 0;
  // Raw CanUnload results, index for index with kWhen: before an instance exists, while references
  // are held, and after their release.
  Result unload[3] = {kOk, kOk, kOk};  // before, during, after
};

const char* const kWhen[3] = {"before", "during", "after"};

// The loop prints in the order things happened, so the description and types come between the
// "before" and "during" lines.
void PrintText(const Report& r, std::FILE* out) {
  std::fprintf(out, "plug-in %s\n", r.path.c_str());
  for (int i = 0; i < 3; ++i) {
    if (i == 1 && r.described) {
      std::fprintf(out, "  description  %s\n", r.description.c_str());
      // The top 4 bits are the major number and the next 8 the minor: 0x10200000 shows as 1.2. The
      // low 20 bits appear only in the hex form.
      std::fprintf(out, "  version      0x%08" PRIX32 " (%" PRIu32 ".%" PRIu32 ")\n", r.version,
                   r.version >> 28, (r.version >> 20) & 0xFF);
      std::fprintf(out, "  legal        %s\n", r.legal.c_str());
      std::fprintf(out, "  more info    %s\n", r.url.c_str());
    }
    if (i == 1) {
      for (const std::string& t : r.types) std::fprintf(out, "  MIME type    %s\n", t.c_str());
      if (!r.types.empty()) std::fprintf(out, "  granularity  %" PRIu32 " ms\n", r.granularity);
    }
    // Compared with kOk rather than tested with Succeeded, so any other result counts as in use.
    std::fprintf(out, "  CanUnload2 %-7s 0x%08" PRIX32 "%s\n", kWhen[i],
                 static_cast<uint32_t>(r.unload[i]), r.unload[i] == kOk ? " (may unload)" : " (in use)");
  }
}

// Description keys are missing when there is no description, but mimeTypes, granularityMs and
// canUnload are always written, the list possibly empty.
void PrintJson(const Report& r, std::FILE* out) {
  std::string json = "{\"plugin\":" + JsonString(r.path);
  if (r.described) {
    char version[64];
    std::snprintf(version, sizeof version, "%" PRIu32 ".%" PRIu32, r.version >> 28,
                  (r.version >> 20) & 0xFF);
    json += ",\"description\":" + JsonString(r.description) +
            ",\"version\":" + std::to_string(r.version) + ",\"versionText\":" +
            JsonString(version) + ",\"legal\":" + JsonString(r.legal) +
            ",\"moreInfo\":" + JsonString(r.url) +
            ",\"multiInstance\":" + std::to_string(r.multiInstance);
  }
  json += ",\"mimeTypes\":[";
  for (size_t i = 0; i < r.types.size(); ++i) json += (i ? "," : "") + JsonString(r.types[i]);
  json += "],\"granularityMs\":" + std::to_string(r.granularity) + ",\"canUnload\":{";
  for (int i = 0; i < 3; ++i) {
    json += std::string(i ? "," : "") + "\"" + kWhen[i] + "\":" +
            (r.unload[i] == kOk ? "true" : "false");
  }
  std::fprintf(out, "%s}}\n", json.c_str());
}

}  // namespace

Result ReportPlugin(const std::string& path, bool json, std::FILE* out, std::string* error) {
  // Declared before the references below, so on an early return they are released first and the
  // loader is destroyed last.
  host::PluginLoader loader;
  if (Result rc = loader.Load(path); Failed(rc)) {
    *error = loader.error();
    return rc;
  }
  Report report;
  report.path = path;
  report.unload[0] = loader.CanUnload();

  ComRef<IUnknown> unknown;
  // Success without an object is a failure too. It returns kFail then, because the caller prints
  // `error` only for a failed result.
  if (Result rc = loader.CreateInstance(unknown.Put()); Failed(rc) || !unknown) {
    *error = "the plug-in created no renderer (" + std::string(ResultName(rc) ? ResultName(rc) : "?") + ")";
    return Failed(rc) ? rc : kFail;
  }
  ComRef<IPlugin> plugin = QueryAs<IPlugin>(unknown.Get(), kIidPlugin);
  ComRef<IRenderer> renderer = QueryAs<IRenderer>(unknown.Get(), kIidRenderer);
  if (!plugin || !renderer) {
    *error = "the renderer does not answer IPlugin and IRenderer";
    return kNoInterface;
  }

  // The texts are copied into the report because printing happens after the plug-in is unloaded. A
  // null text becomes an empty one.
  uint32_t multiInstance = 0, version = 0;
  const char *description = "", *legal = "", *url = "";
  if (Succeeded(plugin->DescribePlugin(&multiInstance, &description, &legal, &url, &version))) {
    report.described = true;
    report.multiInstance = multiInstance;
    report.version = version;
    report.description = description != nullptr ? description : "";
    report.legal = legal != nullptr ? legal : "";
    report.url = url != nullptr ? url : "";
  }
  const char* const* types = nullptr;
  uint32_t granularity = 0;
  if (Succeeded(renderer->DescribeRenderer(&types, &granularity)) && types != nullptr) {
    // The array of types ends with a null pointer; there is no count.
    for (const char* const* t = types; *t != nullptr; ++t) report.types.emplace_back(*t);
    report.granularity = granularity;
  }
  report.unload[1] = loader.CanUnload();

  // All three references must go before the last CanUnload, or the "after" result would still
  // describe a plug-in with a live object.
  renderer.Reset();
  plugin.Reset();
  unknown.Reset();
  report.unload[2] = loader.CanUnload();
  // Unloading comes before printing, so a failure here leaves `out` without a partial report.
  if (Result rc = loader.Unload(); Failed(rc)) {
    *error = loader.error();
    return rc;
  }
  if (json) {
    PrintJson(report, out);
  } else {
    PrintText(report, out);
  }
  return kOk;
}

}  // namespace kvx::play
