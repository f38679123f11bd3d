// options.cc: parsing kvx-play's command line with getopt_long.
#include "tools/kvx-play/options.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kvx::play {

const char kUsage[] =
    "usage: kvx-play [OPTIONS] [--] [INPUT...]\n"
    "Plays .wma/.asf files one after another (without INPUT: the built-in sample; \"-\":\n"
    "standard input; a URL: http://, https://, mmsh:// or mms:// from its server) through\n"
    "the renderer plug-in and the sound server; with -o, renders them through a simulated\n"
    "audio device to WAV.\n"
    "  -o, --output FILE.wav    write what the device played (\"-\": WAV to standard output,\n"
    "                           streamed, with its sizes left open; with several inputs, a\n"
    "                           directory, which gets INPUT.wav of each)\n"
    "      --device DEVICE      pulse (the default without -o; not with -o), pulse:SINK, or null\n"
    "                           (real time, no sound); the server is PULSE_SERVER's, else the\n"
    "                           user's own\n"
    "      --realtime           with -o: render on the wall clock with the host's own threads\n"
    "                           (without -o it plays through the sound server, as ever)\n"
    "      --list               list the file's streams and tags, and stop\n"
    "      --stream K           play sub-stream K from the start\n"
    "      --switch AT:K        send sub-stream K's packets from AT (repeatable)\n"
    "      --seek AT:TO         seek at AT to TO (repeatable)\n"
    "      --pause AT:FOR       pause at AT for FOR (repeatable)\n"
    "      --stall AT:FOR       the source delivers nothing from AT for FOR (repeatable)\n"
    "      --loss PERCENT[:SEED]  lose that share of the packets\n"
    "      --rebuffer-limit SECONDS  give up when a rebuffer lasts longer (default 60)\n"
    "      --server-timeout SECONDS  give up when the sound server sends nothing for longer\n"
    "                           while it plays (default 30)\n"
    "      --net-timeout SECONDS  give up on a server that sends no whole packet for longer\n"
    "                           (default 20)\n"
    "      --stats              print the renderer's statistics\n"
    "      --log FILE           enable the log library, appending to FILE\n"
    "      --trace FILE.json    write the session's time line as a Trace Event file (one\n"
    "                           input), which Perfetto's UI and chrome://tracing open\n"
    "      --debug              print the plug-in's debug texts and libav's messages\n"
    "      --json               print the summary (with --list, --plugin-info: those) as JSON\n"
    "  -q, --quiet              print nothing but warnings and errors\n"
    "      --plugins DIR        where wmarender.so and log.so are\n"
    "      --codecs DIR         where wma9.so is\n"
    "      --plugin-info        describe the plug-in and stop\n"
    "  -h, --help               print this text and stop\n"
    "  -V, --version            print the version and stop\n"
    "Keys while it plays on a terminal: space pauses and resumes, left and right seek 10 s,\n"
    "> and < (or n and p) go to the next and the previous input, q quits.\n"
    "Times are seconds (90.5) or m:ss.mmm (1:30.5). In AT:TO both times take the same form:\n"
    "90:120 or 1:30:2:00; a pair with two colons could be read two ways and is refused.\n"
    "Exit status: 0 played; 1 the stream could not be played; 2 bad usage, or a file that\n"
    "cannot be read or written (with several inputs, the worst of theirs); 128+N ended by\n"
    "signal N (the output so far is kept).\n";

namespace {

// Takes only digits and points, so the exponents, hex, spaces, inf and nan that strtod would
// accept are refused: "12.5" passes, "1e3" does not. Callers set their own upper limit.
bool ParseSeconds(const std::string& text, double* seconds) {
  if (text.empty() || text[0] == '-' || text[0] == '+' ||
      text.find_first_not_of("0123456789.") != std::string::npos) {
    return false;
  }
  char* end = nullptr;
  errno = 0;
  *seconds = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so requiring the end of the text refuses
  // "1.2.3" and a lone ".".
  return errno == 0 && *end == '\0' && std::isfinite(*seconds);
}

// Accepts 0 to 65535 and leaves *index alone on failure. That ceiling lets ParseOptions narrow a
// --stream value to 16 bits without loss; ParseTime reads its minutes here too.
bool ParseIndex(const std::string& text, uint32_t* index) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long k = std::strtoul(text.c_str(), nullptr, 10);
  if (errno != 0 || k > 0xFFFF) return false;
  *index = static_cast<uint32_t>(k);
  return true;
}

size_t Colons(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), ':'));
}

// The n-th colon (from 1) of `text`.
std::string::size_type NthColon(const std::string& text, size_t n) {
  // npos means "not started", and later rounds search just past the last hit: for n = 2,
  // "1:30:2:00" gives 1, then 4. `text` must hold at least n colons, which ParseTimePair ensures
  // by counting first.
  std::string::size_type at = std::string::npos;
  for (size_t i = 0; i < n; ++i) at = text.find(':', at == std::string::npos ? 0 : at + 1);
  return at;
}

// The two halves of "AT:VALUE" around the colon at `split`.
bool ParseHalves(const std::string& text, std::string::size_type split, bool secondIsIndex,
                 TimedEvent* event) {
  if (split == std::string::npos || !ParseTime(text.substr(0, split), &event->atMs)) return false;
  const std::string second = text.substr(split + 1);
  return secondIsIndex ? ParseIndex(second, &event->value) : ParseTime(second, &event->value);
}

// "AT:TO": both times seconds (one colon) or both m:ss (three colons).
bool ParseTimePair(const std::string& option, const std::string& text, TimedEvent* event,
                   std::string* error) {
  const size_t colons = Colons(text);
  // The colon count decides where AT ends: "90:120" splits at its only colon, "1:30:2:00" at the
  // second, and both give 90000 and 120000. With no colon or more than three, split stays npos and
  // ParseHalves refuses the text.
  std::string::size_type split = colons == 1 ? NthColon(text, 1)
                                 : colons == 3 ? NthColon(text, 2)
                                               : std::string::npos;
  // "1:30:20" could be 1 and 30:20, or 1:30 and 20, so it gets a text of its own that shows both
  // accepted forms.
  if (colons == 2) {
    *error = option + " " + text + " can be read two ways: give both times in seconds (" +
             "90:122) or both as m:ss (1:30:2:02)";
    return false;
  }
  if (!ParseHalves(text, split, false, event)) {
    *error = option + " takes AT:TIME (seconds, or m:ss on both sides), not \"" + text + "\"";
    return false;
  }
  return true;
}

// "AT:K": a time, then a sub-stream index after the last colon.
bool ParseSwitch(const std::string& text, TimedEvent* event, std::string* error) {
  // An index holds no colon, so splitting at the last one is never ambiguous: "1:30:2" is
  // sub-stream 2 at 90000 ms.
  if (!ParseHalves(text, text.rfind(':'), true, event)) {
    *error = "--switch takes AT:K (a time and a sub-stream index), not \"" + text + "\"";
    return false;
  }
  return true;
}

bool ParseLoss(const std::string& v, Options* o, std::string* error) {
  std::string::size_type colon = v.find(':');
  // Without a colon, substr(0, npos) is the whole text. ParseSeconds serves as a plain decimal
  // parser here: "2.5:7" is 2.5 percent with seed 7.
  bool ok = ParseSeconds(v.substr(0, colon), &o->lossPercent) && o->lossPercent <= 100;
  uint32_t seed = 0;
  if (ok && colon != std::string::npos) {
    const std::string text = v.substr(colon + 1);
    errno = 0;
    unsigned long long s = std::strtoull(text.c_str(), nullptr, 10);
    // strtoull skips spaces, takes signs and reads an empty text as 0, so the digits are checked
    // as well: "5:" is refused, not taken as seed 0.
    ok = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
         errno == 0 && s <= UINT32_MAX;
    seed = static_cast<uint32_t>(s);
    if (ok) o->lossSeed = seed;
  }
  if (!ok) *error = "--loss takes PERCENT[:SEED] with PERCENT from 0 to 100, not \"" + v + "\"";
  return ok;
}

enum LongOnly {
  kRealtime = 256, kList, kStream, kSwitch, kSeek, kPause, kStall, kLoss, kRebufferLimit,
  kServerTimeout, kNetTimeout,
  kStats, kLog, kTrace, kDebug, kJson, kPlugins, kCodecs, kPluginInfo, kDevice,
};

const struct option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"realtime", no_argument, nullptr, kRealtime},
    {"device", required_argument, nullptr, kDevice},
    {"list", no_argument, nullptr, kList},
    {"stream", required_argument, nullptr, kStream},
    {"switch", required_argument, nullptr, kSwitch},
    {"seek", required_argument, nullptr, kSeek},
    {"pause", required_argument, nullptr, kPause},
    {"stall", required_argument, nullptr, kStall},
    {"loss", required_argument, nullptr, kLoss},
    {"rebuffer-limit", required_argument, nullptr, kRebufferLimit},
    {"server-timeout", required_argument, nullptr, kServerTimeout},
    {"net-timeout", required_argument, nullptr, kNetTimeout},
    {"stats", no_argument, nullptr, kStats},
    {"log", required_argument, nullptr, kLog},
    {"trace", required_argument, nullptr, kTrace},
    {"debug", no_argument, nullptr, kDebug},
    {"json", no_argument, nullptr, kJson},
    {"quiet", no_argument, nullptr, 'q'},
    {"plugins", required_argument, nullptr, kPlugins},
    {"codecs", required_argument, nullptr, kCodecs},
    {"plugin-info", no_argument, nullptr, kPluginInfo},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it, for the texts.
std::string OptionName(int code) {
  // The table is searched first, so 'o' gives "--output"; a letter without a row, such as x, gives
  // "-x".
  for (const struct option* o = kLongOptions; o->name != nullptr; ++o) {
    if (o->val == code) return std::string("--") + o->name;
  }
  return std::string("-") + static_cast<char>(code);
}

}  // namespace

// Without a colon the text is all seconds and may pass 59, so "90.5" and "1:30.5" both give 90500.
// *ms is written only on success.
bool ParseTime(const std::string& text, uint32_t* ms) {
  const size_t colons = Colons(text);
  double minutes = 0, seconds = 0;
  if (colons > 1) return false;
  if (colons == 1) {
    std::string::size_type colon = text.find(':');
    const std::string m = text.substr(0, colon), s = text.substr(colon + 1);
    uint32_t whole = 0;
    if (!ParseIndex(m, &whole) || !ParseSeconds(s, &seconds) || seconds >= 60) return false;
    minutes = whole;
  } else if (!ParseSeconds(text, &seconds)) {
    return false;
  }
  const double total = (minutes * 60 + seconds) * 1000;
  // Tested before the conversion, so the result fits 32 bits. Only plain seconds can get this far:
  // 65535 minutes and 59.999 s stay below 3932160000 ms.
  if (total > 4294967294.0) return false;
  *ms = static_cast<uint32_t>(std::llround(total));
  return true;
}

// Minutes do not carry into hours: 90500 gives "1:30.500" and 3600000 gives "60:00.000". The
// largest value needs 22 characters, so the buffer is big enough.
std::string FormatTime(uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIu64 ":%02" PRIu64 ".%03" PRIu64, ms / 60000,
                ms / 1000 % 60, ms % 1000);
  return text;
}

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  // getopt_long keeps its place in globals: start afresh, and keep its own
  // texts off standard error (the reason goes back through `error`; the
  // leading ":" tells a missing value from an unknown option).
  optind = 0;
  opterr = 0;
  int code;
  while ((code = getopt_long(argc, argv, ":o:qhV", kLongOptions, nullptr)) != -1) {
    const std::string v = optarg != nullptr ? optarg : "";
    TimedEvent event;
    switch (code) {
      case 'o': o->output = v; break;
      case 'q': o->quiet = true; break;
      case 'h': o->help = true; break;
      case 'V': o->version = true; break;
      case kRealtime: o->realtime = true; break;
      case kDevice:
        if (v != "null" && v != "pulse" && (v.rfind("pulse:", 0) != 0 || v.size() == 6)) {
          *error = "--device takes pulse, pulse:SINK or null, not \"" + v + "\"";
          return false;
        }
        o->device = v;
        break;
      case kList: o->list = true; break;
      case kStream: {
        uint32_t k = 0;
        if (!ParseIndex(v, &k)) {
          *error = "--stream takes a sub-stream index, not \"" + v + "\"";
          return false;
        }
        o->stream = static_cast<uint16_t>(k);
        break;
      }
      case kSwitch:
        if (!ParseSwitch(v, &event, error)) return false;
        o->switches.push_back(event);
        break;
      case kSeek:
      case kPause:
      case kStall:
        if (!ParseTimePair(OptionName(code), v, &event, error)) return false;
        (code == kSeek ? o->seeks : code == kPause ? o->pauses : o->stalls).push_back(event);
        break;
      case kLoss:
        if (!ParseLoss(v, o, error)) return false;
        break;
      case kRebufferLimit:
      case kServerTimeout:
      case kNetTimeout: {
        double seconds = 0;
        if (!ParseSeconds(v, &seconds) || seconds <= 0 || seconds > 4294967.0) {
          *error = OptionName(code) + " takes a number of seconds above 0, not \"" + v + "\"";
          return false;
        }
        (code == kRebufferLimit   ? o->rebufferLimitMs
         : code == kServerTimeout ? o->serverTimeoutMs
                                  : o->netTimeoutMs) =
            static_cast<uint32_t>(std::llround(seconds * 1000));
        break;
      }
      case kStats: o->stats = true; break;
      case kLog: o->logFile = v; break;
      case kTrace: o->traceFile = v; break;
      case kDebug: o->debug = true; break;
      case kJson: o->json = true; break;
      case kPlugins: o->pluginDir = v; break;
      case kCodecs: o->codecDir = v; break;
      case kPluginInfo: o->pluginInfo = true; break;
      case ':':
        *error = (optopt != 0 ? OptionName(optopt) : std::string(argv[optind - 1])) +
                 " needs a value";
        return false;
      default:
        *error = "unknown option " + (optopt != 0 ? OptionName(optopt)
                                                  : std::string(argv[optind - 1]));
        return false;
    }
  }
  // getopt_long moves the operands behind the options (GNU order: options
  // may follow the input; everything after "--" is an operand).
  for (int i = optind; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.empty()) {
      *error = "an input file name is empty";
      return false;
    }
    o->inputs.push_back(arg);
  }
  return true;
}

}  // namespace kvx::play
