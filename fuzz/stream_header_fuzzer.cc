// stream_header_fuzzer.cc: fuzz target of the stream header: every property
// the plug-in reads ("OpaqueData" with its sub-stream table and wave
// formats, "ASFFlags", the versions, "Delay", "Preroll", the PCM values, the
// bit rates and the dynamic-range values), in any type, given to
// OnStreamHeader with the scripted decoder library behind the codec
// directory.
//
// The input is a run of set-up records (fuzz/session.h). A header the
// renderer takes is then given one short packet for each of the first
// substream keys and one key beyond any table, a time sync and the end of
// the packets, so that a sub-stream table that parsed but names what does
// not exist shows up where it is used.
//
// Every input must end with a result code and nothing held: no crash, no
// sanitizer report, every host object, decoder and renderer released.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/session.h"
#include "host/objects/packet.h"

using kvx::fuzz::Session;

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  Session::InitializeProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Session session;
  session.ConfigureFrom(data, size);

  const kvx::Result rc = session.Open();
  if (kvx::Succeeded(rc)) {
    // A framing byte (sequence 0, one block) and eight payload bytes.
    const std::vector<uint8_t> payload = {0x01, 1, 2, 3, 4, 5, 6, 7, 8};
    const uint16_t keys[] = {0, 1, 2, 3, 4, 5, 6, 7, 0xFFFF};
    uint32_t time = 0;
    for (uint16_t key : keys) {
      kvx::ComRef<kvx::host::Packet> packet = kvx::host::Packet::Create(payload, time, 0, key);
      KVX_FUZZ_CHECK(session.renderer()->OnStreamPacket(packet.Get(), 0) == kvx::kOk,
                     "OnStreamPacket must answer 0");
      time += 100;
    }
    KVX_FUZZ_CHECK(session.renderer()->OnTimeSync(0) == kvx::kOk, "OnTimeSync must answer 0");
    KVX_FUZZ_CHECK(session.renderer()->OnPacketsEnd() == kvx::kOk, "OnPacketsEnd must answer 0");
    KVX_FUZZ_CHECK(session.renderer()->OnTimeSync(200) == kvx::kOk, "OnTimeSync must answer 0");
  }
  session.Finish();
  return 0;
}
