// options.cc: parsing kvx-play's command line.
#include "tools/kvx-play/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kvx::play {

const char kUsage[] =
    "usage: kvx-play [OPTIONS] [INPUT]\n"
    "Renders a .wma/.asf file (without INPUT: the built-in sample) through the renderer plug-in\n"
    "and a simulated audio device.\n"
    "  -o FILE.wav           write what the device played (\"-\": standard output)\n"
    "  --realtime            play on the wall clock with the host's own threads\n"
    "  --seek AT:TO          seek at AT to TO\n"
    "  --pause AT:FOR        pause at AT for FOR\n"
    "  --stall AT:FOR        the source delivers nothing from AT for FOR\n"
    "  --loss PERCENT[:SEED] lose that share of the packets\n"
    "  --switch AT:K         send sub-stream K's packets from AT\n"
    "  --stats               print the renderer's statistics\n"
    "  --log FILE            enable the log library, writing to FILE\n"
    "  --debug               print the plug-in's debug texts\n"
    "  --json                print the summary as one JSON object\n"
    "  -q                    print nothing but errors\n"
    "  --plugins DIR         where wmarender.so and log.so are\n"
    "  --codecs DIR          where wma9.so is\n"
    "  --plugin-info         describe the plug-in and stop\n"
    "Times are seconds (12.5) or mm:ss.mmm.\n";

bool ParseTime(const std::string& text, uint32_t* ms) {
  if (text.empty()) return false;
  std::string::size_type colon = text.find(':');
  double minutes = 0;
  std::string seconds = text;
  if (colon != std::string::npos) {
    char* end = nullptr;
    errno = 0;
    long m = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + colon || m < 0) return false;
    minutes = static_cast<double>(m);
    seconds = text.substr(colon + 1);
  }
  char* end = nullptr;
  errno = 0;
  double s = std::strtod(seconds.c_str(), &end);
  if (errno != 0 || seconds.empty() || *end != '\0' || s < 0 || !std::isfinite(s)) return false;
  double total = (minutes * 60 + s) * 1000;
  if (total > 4294967294.0) return false;
  *ms = static_cast<uint32_t>(std::llround(total));
  return true;
}

namespace {

bool ParsePair(const std::string& text, TimedEvent* event, bool secondIsIndex) {
  // "mm:ss.mmm:mm:ss.mmm" has three colons: take the first split that
  // leaves two valid values.
  for (std::string::size_type at = text.find(':'); at != std::string::npos;
       at = text.find(':', at + 1)) {
    std::string first = text.substr(0, at), second = text.substr(at + 1);
    uint32_t a = 0, b = 0;
    if (!ParseTime(first, &a)) continue;
    if (secondIsIndex) {
      char* end = nullptr;
      unsigned long k = std::strtoul(second.c_str(), &end, 10);
      if (second.empty() || *end != '\0' || k > 0xFFFF) continue;
      b = static_cast<uint32_t>(k);
    } else if (!ParseTime(second, &b)) {
      continue;
    }
    event->atMs = a;
    event->valueMs = b;
    return true;
  }
  return false;
}

}  // namespace

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *out = argv[++i];
      return true;
    };
    std::string v;
    TimedEvent event;
    if (arg == "-h" || arg == "--help") {
      o->help = true;
    } else if (arg == "-o") {
      if (!value(&o->output)) return false;
    } else if (arg == "--plugins") {
      if (!value(&o->pluginDir)) return false;
    } else if (arg == "--codecs") {
      if (!value(&o->codecDir)) return false;
    } else if (arg == "--realtime") {
      o->realtime = true;
    } else if (arg == "--seek" || arg == "--pause" || arg == "--stall" || arg == "--switch") {
      if (!value(&v)) return false;
      if (!ParsePair(v, &event, arg == "--switch")) {
        *error = arg + " takes AT:" + (arg == "--switch" ? "K" : "TIME") + ", not \"" + v + "\"";
        return false;
      }
      if (arg == "--seek") o->seeks.push_back(event);
      if (arg == "--pause") o->pauses.push_back(event);
      if (arg == "--stall") o->stalls.push_back(event);
      if (arg == "--switch") o->switchTo = event;
    } else if (arg == "--loss") {
      if (!value(&v)) return false;
      std::string::size_type colon = v.find(':');
      char* end = nullptr;
      std::string percent = v.substr(0, colon);
      o->lossPercent = std::strtod(percent.c_str(), &end);
      bool ok = !percent.empty() && *end == '\0' && o->lossPercent >= 0 && o->lossPercent <= 100;
      if (ok && colon != std::string::npos) {
        std::string seed = v.substr(colon + 1);
        o->lossSeed = static_cast<uint32_t>(std::strtoul(seed.c_str(), &end, 10));
        ok = !seed.empty() && *end == '\0';
      }
      if (!ok) {
        *error = "--loss takes PERCENT[:SEED] with PERCENT from 0 to 100, not \"" + v + "\"";
        return false;
      }
    } else if (arg == "--stats") {
      o->stats = true;
    } else if (arg == "--log") {
      if (!value(&o->logFile)) return false;
    } else if (arg == "--debug") {
      o->debug = true;
    } else if (arg == "--json") {
      o->json = true;
    } else if (arg == "-q") {
      o->quiet = true;
    } else if (arg == "--plugin-info") {
      o->pluginInfo = true;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      *error = "unknown option " + arg;
      return false;
    } else if (o->input.empty()) {
      o->input = arg;
    } else {
      *error = "more than one input file: " + o->input + " and " + arg;
      return false;
    }
  }
  return true;
}

}  // namespace kvx::play
