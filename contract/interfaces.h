// interfaces.h: every interface that crosses the boundary between the host and
// the renderer plug-in, in the slot order the host relies on.
//
// Each interface is a class of pure virtual functions with no data and no
// virtual destructor, so its virtual table is exactly QueryInterface, AddRef,
// Release and then the operations in the order listed. Where the contract
// numbers a method and leaves the slots before it unnamed, those slots are
// kept as Reserved entries so that the numbering holds. The host, the decoder
// library and the tests include this file; nothing here may change order.
//
// Ownership: an out-parameter that receives an interface carries one
// reference for the caller. Interfaces passed in are borrowed for the call.
// Texts are NUL-terminated; times are unsigned 32-bit milliseconds.
#ifndef KVX_CONTRACT_INTERFACES_H_
#define KVX_CONTRACT_INTERFACES_H_

#include <cstdarg>
#include <cstdint>

#include "contract/iid.h"
#include "contract/result.h"

namespace kvx {

// The identity every object answers. The renderer, the buffers and every host
// object begin with these three slots.
class IUnknown {
 public:
  virtual Result QueryInterface(const Iid& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

class IValues;
class IBuffer;
class IUnderflowNotification;

// ---------------------------------------------------------------------------
// Records passed by value or pointer.

// The PCM format of a format object's output and of an audio stream.
struct PcmFormat {
  uint16_t channels;
  uint16_t bitsPerSample;
  uint32_t samplesPerSecond;
  uint16_t maxBlockSize;  // bytes
};

// Write kinds of an AudioData record.
constexpr uint32_t kWriteContinuous = 0;  // continues the previous write without a gap
constexpr uint32_t kWriteTimed = 2;       // starts at the given time

// One block of PCM: the buffer holds the bytes; time is where it starts.
struct AudioData {
  IBuffer* buffer;
  uint32_t time;
  uint32_t kind;
};

// ---------------------------------------------------------------------------
// Buffers and property sets.

// A reference-counted block of bytes. Texts travel with their NUL.
class IBuffer : public IUnknown {
 public:
  virtual Result DataAndSize(uint8_t** data, uint32_t* size) = 0;
  virtual Result Assign(const uint8_t* source, uint32_t size) = 0;
  virtual Result Resize(uint32_t size) = 0;
  virtual uint32_t Size() = 0;
  virtual uint8_t* Data() = 0;

 protected:
  ~IBuffer() = default;
};

// The host's property set: named unsigned 32-bit values, buffers and strings.
// GetUInt32Property and GetBufferProperty succeed only when the property
// exists; a string goes in as a buffer holding the text and its NUL.
class IValues : public IUnknown {
 public:
  virtual Result SetUInt32Property(const char* name, uint32_t value) = 0;
  virtual Result GetUInt32Property(const char* name, uint32_t* value) = 0;
  virtual Result GetBufferProperty(const char* name, IBuffer** buffer) = 0;
  virtual Result SetStringProperty(const char* name, IBuffer* text) = 0;

 protected:
  ~IValues() = default;
};

// Creates host objects. The class ids are the IBuffer and IValues IIDs and
// the library-access class id; *out receives the interface the class id
// names, carrying one reference.
class IObjectFactory : public IUnknown {
 public:
  virtual Result CreateInstance(const Iid& classId, void** out) = 0;
  // Creates an object aggregated into `outer`: *out receives the inner
  // object's own IUnknown; its other interfaces delegate to `outer`.
  virtual Result CreateAggregated(const Iid& classId, IUnknown** out, IUnknown* outer) = 0;

 protected:
  ~IObjectFactory() = default;
};

// ---------------------------------------------------------------------------
// Packets, streams, the audio player.

// One stream packet. GetBuffer hands out one reference (or nullptr).
class IPacket : public IUnknown {
 public:
  virtual IBuffer* GetBuffer() = 0;
  virtual uint32_t GetTime() = 0;
  virtual uint8_t GetFlags() = 0;
  virtual uint16_t GetSubstreamKey() = 0;
  virtual uint32_t IsLost() = 0;  // nonzero when the packet was lost

 protected:
  ~IPacket() = default;
};

// The host's stream object: rebuffer reports (1, 0) when a rebuffer starts,
// (1, 1) when it ends.
class IMediaStream : public IUnknown {
 public:
  virtual Result ReportRebuffer(uint32_t needed, uint32_t available) = 0;

 protected:
  ~IMediaStream() = default;
};

class IMediaStreamAudio : public IUnknown {
 public:
  virtual Result ReportAudioRebuffer(uint32_t needed, uint32_t available) = 0;

 protected:
  ~IMediaStreamAudio() = default;
};

class IAudioStream : public IUnknown {
 public:
  virtual Result Init(const PcmFormat* format, IValues* header) = 0;
  // Fails for data the stream cannot place. With no buffer, sets data->time
  // to the time the stream expects next and succeeds.
  virtual Result Write(AudioData* data) = 0;
  virtual Result AddUnderflowNotification(IUnderflowNotification* sink) = 0;

 protected:
  ~IAudioStream() = default;
};

class IAudioStreamEx : public IUnknown {
 public:
  virtual Result RemoveUnderflowNotification(IUnderflowNotification* sink) = 0;
  virtual Result GetFormat(PcmFormat* format) = 0;

 protected:
  ~IAudioStreamEx() = default;
};

class IAudioPlayer : public IUnknown {
 public:
  virtual Result NewAudioStream(IAudioStream** stream) = 0;

 protected:
  ~IAudioPlayer() = default;
};

// ---------------------------------------------------------------------------
// Diagnostics, registry, component requests.

// The facility every report of the plug-in and of its decoder libraries is
// filed under.
constexpr uint32_t kReportFacility = 7;
// The code of a plain text (the plug-in's debug texts and log lines).
constexpr uint32_t kReportCodeText = 0;

class IErrorMessages : public IUnknown {
 public:
  // The plug-in calls Report(kReportFacility, kReportCodeText, level, text,
  // nullptr); a decoder library reports a dropped block with
  // kReportCodeDroppedBlock (contract/decoder_interfaces.h).
  virtual Result Report(uint32_t facility, uint32_t code, uint32_t level, const char* text,
                        void* extra) = 0;

 protected:
  ~IErrorMessages() = default;
};

// A tree of named properties; full names join node names with ".". Ids start
// at 1; 0 means none.
class IRegistry : public IUnknown {
 public:
  virtual uint32_t AddInteger(const char* name, uint32_t value) = 0;
  virtual Result SetIntegerById(uint32_t id, uint32_t value) = 0;
  virtual uint32_t AddString(const char* name, IBuffer* value) = 0;
  virtual Result SetStringById(uint32_t id, IBuffer* value) = 0;
  virtual Result RemoveById(uint32_t id) = 0;
  virtual Result GetNameById(uint32_t id, IBuffer** name) = 0;
  virtual uint32_t FindIdByName(const char* name) = 0;

 protected:
  ~IRegistry() = default;
};

class IUpgradeRequests : public IUnknown {
 public:
  // The plug-in calls AddRequest(0, text buffer, 0, 0).
  virtual Result AddRequest(uint32_t kind, IBuffer* identifier, uint32_t flags,
                            uint32_t extra) = 0;

 protected:
  ~IUpgradeRequests() = default;
};

// ---------------------------------------------------------------------------
// The host's library access and log system. Methods are numbered after the
// three of IUnknown; unnamed slots are reserved.

class IDllAccess : public IUnknown {
 public:
  virtual Result Open(const char* fileName, uint32_t libraryType) = 0;  // method 1
  virtual Result Reserved2() = 0;
  virtual void* GetSymbol(const char* name) = 0;  // method 3
  virtual Result Reserved4() = 0;
  virtual Result Reserved5() = 0;
  virtual Result Reserved6() = 0;
  virtual Result Reserved7() = 0;
  virtual uint32_t IsOpen() = 0;  // method 8

 protected:
  ~IDllAccess() = default;
};

class ILogSystem : public IUnknown {
 public:
  virtual Result Reserved1() = 0;
  virtual Result Reserved2() = 0;
  virtual Result GetWriterSource(IUnknown** source) = 0;  // method 3

 protected:
  ~ILogSystem() = default;
};

class ILogPosition : public IUnknown {
 public:
  virtual Result Reserved1() = 0;
  virtual Result Reserved2() = 0;
  virtual Result Reserved3() = 0;
  virtual Result Reserved4() = 0;
  virtual Result Reserved5() = 0;
  virtual Result SetSourcePosition(const char* file, uint32_t line) = 0;  // method 6

 protected:
  ~ILogPosition() = default;
};

class ILogWriter : public IUnknown {
 public:
  // method 1: the format is not expanded by the caller.
  virtual Result WriteMessage(const char* category, uint32_t level, uint32_t code,
                              int32_t reserved, const char* format, va_list args) = 0;
  virtual uint32_t IsEnabled() = 0;  // method 2

 protected:
  ~ILogWriter() = default;
};

// Entry point of the log library.
using CreateLogSystemFn = Result (*)(IUnknown** out);

// ---------------------------------------------------------------------------
// The renderer's own interfaces.

class IPlugin : public IUnknown {
 public:
  // Texts are static and owned by the library.
  virtual Result DescribePlugin(uint32_t* multiInstance, const char** description,
                                const char** legalNotice, const char** moreInfoUrl,
                                uint32_t* version) = 0;
  virtual Result AttachHost(IUnknown* context) = 0;

 protected:
  ~IPlugin() = default;
};

class IRenderer : public IUnknown {
 public:
  // The list is a static array of texts ending with a null pointer.
  virtual Result DescribeRenderer(const char* const** mimeTypes, uint32_t* granularity) = 0;
  virtual Result OpenStream(IMediaStream* stream, IUnknown* player) = 0;
  virtual Result CloseStream() = 0;
  virtual Result OnStreamHeader(IValues* header) = 0;
  virtual Result OnStreamPacket(IPacket* packet, int32_t timeOffset) = 0;
  virtual Result OnTimeSync(uint32_t time) = 0;
  virtual Result OnSeekBegin(uint32_t currentTime, uint32_t seekTime) = 0;
  virtual Result OnSeekEnd(uint32_t currentTime, uint32_t seekTime) = 0;
  virtual Result OnPause(uint32_t time) = 0;
  virtual Result OnPlaybackBegin(uint32_t time) = 0;
  virtual Result OnBuffering(uint32_t first, uint32_t second) = 0;
  virtual Result GetDisplayKind(uint32_t* kind, uint32_t* second) = 0;
  virtual Result OnPacketsEnd() = 0;

 protected:
  ~IRenderer() = default;
};

class IStatistics : public IUnknown {
 public:
  virtual Result InitStatistics(uint32_t registryId) = 0;
  virtual Result RefreshStatistics() = 0;

 protected:
  ~IStatistics() = default;
};

class IInterruptSafety : public IUnknown {
 public:
  virtual uint32_t IsInterruptSafe() = 0;  // 1: may be called from any host thread

 protected:
  ~IInterruptSafety() = default;
};

class IUnderflowNotification : public IUnknown {
 public:
  // Called by an audio stream, possibly on its own thread, when less audio
  // lies buffered than it needs.
  virtual Result OnDryNotification(uint32_t streamTime, uint32_t durationNeeded) = 0;

 protected:
  ~IUnderflowNotification() = default;
};

// The plug-in's three exports, with C linkage and symbol version G2.
using CreateInstanceFn = Result (*)(IUnknown** out);
using CanUnloadFn = Result (*)();
using SetAccessPathFn = Result (*)(const char* pathBlock);

// Library kinds; the names are the keys of the path table.
enum LibraryType : uint16_t {
  DT_NotDef = 0,
  DT_Plugins = 1,
  DT_Codecs = 2,
  DT_EncSDK = 3,
  DT_Common = 4,
  DT_Update_OB = 5,
  DT_Objbrokr = 6,
  DT_QTPPlugins = 7,
};

}  // namespace kvx

#endif  // KVX_CONTRACT_INTERFACES_H_
