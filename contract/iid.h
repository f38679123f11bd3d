// iid.h: interface and class identifiers, in the 16-byte layout the host uses.
//
// An identifier is written in the usual hyphenated form
// 00001300-0901-11D1-8B06-00A024406D59: one 32-bit word, two 16-bit words and
// eight bytes, stored in memory as the host stores them. Two identifiers are
// equal when their four 32-bit words are equal.
#ifndef KVX_CONTRACT_IID_H_
#define KVX_CONTRACT_IID_H_

#include <cstdint>
#include <cstring>

namespace kvx {

struct Iid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(Iid) == 16, "an identifier is 16 bytes");

// Compares the identifiers as four 32-bit words, as the host does.
inline bool IidEquals(const Iid& a, const Iid& b) {
  uint32_t wa[4];
  uint32_t wb[4];
  std::memcpy(wa, &a, sizeof wa);
  std::memcpy(wb, &b, sizeof wb);
  return wa[0] == wb[0] && wa[1] == wb[1] && wa[2] == wb[2] && wa[3] == wb[3];
}

// Most of the host's identifiers share this tail: xxxxxxxx-0901-11D1-8B06-00A024406D59.
constexpr Iid HostIid(uint32_t data1) {
  return Iid{data1, 0x0901, 0x11D1, {0x8B, 0x06, 0x00, 0xA0, 0x24, 0x40, 0x6D, 0x59}};
}

constexpr Iid kIidUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Renderer interfaces.
constexpr Iid kIidPlugin = HostIid(0x00000C00);
constexpr Iid kIidRenderer = HostIid(0x00000300);
constexpr Iid kIidStatistics = HostIid(0x00000001);
constexpr Iid kIidInterruptSafety = HostIid(0x0000010B);
constexpr Iid kIidUnderflowNotification = HostIid(0x00000709);

// Host interfaces.
constexpr Iid kIidObjectFactory = HostIid(0x00000000);
constexpr Iid kIidBuffer = HostIid(0x00001300);
constexpr Iid kIidPacket = HostIid(0x00001301);
constexpr Iid kIidValues = HostIid(0x00001302);
// Note the last byte, 0x5A, where its neighbours have 0x59.
constexpr Iid kIidMediaStreamAudio = {
    0x00000400, 0x0901, 0x11D1, {0x8B, 0x06, 0x00, 0xA0, 0x24, 0x40, 0x6D, 0x5A}};
constexpr Iid kIidAudioPlayer = HostIid(0x00000700);
constexpr Iid kIidAudioStreamEx = HostIid(0x0000070C);
constexpr Iid kIidErrorMessages = HostIid(0x00000800);
constexpr Iid kIidRegistry = HostIid(0x00000600);
constexpr Iid kIidUpgradeRequests = HostIid(0x00002500);
// Class id of the host's library-access object (used by the log set-up).
constexpr Iid kClsidDllAccess = {
    0xD5A71AA1, 0xA6ED, 0x479F, {0x9F, 0xC6, 0xF0, 0x6B, 0x99, 0x14, 0x26, 0x91}};
// Class ids the factory creates: a buffer and a property set carry the IIDs
// of their interfaces.
constexpr Iid kClsidBuffer = kIidBuffer;
constexpr Iid kClsidValues = kIidValues;

// Log system interfaces.
constexpr Iid kIidLogPosition = {
    0x1AFCEEBD, 0x17B1, 0x4698, {0xA4, 0xA4, 0x1C, 0x8D, 0x84, 0x56, 0x55, 0x12}};
constexpr Iid kIidLogWriter = {
    0xE7ADC1B7, 0x7B6E, 0x4E54, {0x98, 0x78, 0xAA, 0x81, 0x0E, 0xCC, 0x6D, 0xE6}};

// Decoder library interfaces.
constexpr Iid kIidAudioDecoder = {
    0x26139EDA, 0x98D8, 0x437B, {0x92, 0x29, 0x94, 0x9D, 0x3B, 0xEF, 0x25, 0x51}};
constexpr Iid kIidDecoderTiming = {
    0x26139EDA, 0x98D8, 0x437B, {0x92, 0x29, 0x94, 0x9D, 0x3B, 0xEF, 0x25, 0x58}};
constexpr Iid kIidDecoderConfig = HostIid(0x00002900);
// The wma9 decoder's read-back of its configuration (tests and diagnostic
// hosts ask for it; the plug-in never does).
constexpr Iid kIidDecoderSettings = {
    0x7C1D2E4A, 0x5B3F, 0x4E21, {0x9A, 0x6D, 0x3F, 0x0B, 0x8C, 0x9E, 0x1A, 0x57}};

// The reference host's own buffers answer this as well as IBuffer, so that
// the host can tell its buffers from a plug-in's. No plug-in knows it.
constexpr Iid kIidHostBuffer = {
    0x6B0F2E91, 0x3C4A, 0x4D17, {0x9A, 0x52, 0x7E, 0x1D, 0xC8, 0x30, 0x44, 0xB6}};

// Printable name of an identifier ("IBuffer"), or nullptr when it has none.
// Class ids that equal an interface's IID print as that interface.
const char* IidName(const Iid& iid);

// The name table itself: every named identifier once, with its name. The
// one list of them; IidName walks it and the tests check it.
struct IidNameRow {
  const Iid* iid;
  const char* name;
};
extern const IidNameRow kIidNames[];
extern const int kIidNameCount;

}  // namespace kvx

#endif  // KVX_CONTRACT_IID_H_
