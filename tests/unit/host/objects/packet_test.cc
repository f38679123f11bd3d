// packet_test.cc: the host packet's payload references and fields.
#include "host/objects/packet.h"

#include <gtest/gtest.h>

#include "tests/support/host_census.h"

namespace kvx {
namespace host {
namespace {

using PacketTest = HostTest;

// GetBuffer returns a raw pointer that carries a reference for the caller, who must release it.
// Two calls give the same buffer twice, hence two more references and two Release calls.
TEST_F(PacketTest, GetBufferHandsOutOneReferenceEachTime) {
  const uint8_t payload[] = {0x21, 1, 2, 3};
  ComRef<Packet> packet = Packet::Create(payload, sizeof payload, 1500, 0x80, 2, false);
  // Taken after Create, so the packet's own references are already in the baseline and only those
  // from GetBuffer show.
  const Census before = CurrentCensus();
  IBuffer* first = packet->GetBuffer();
  IBuffer* second = packet->GetBuffer();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, second);
  EXPECT_EQ(before.references + 2, CurrentCensus().references);
  EXPECT_EQ((std::vector<uint8_t>{0x21, 1, 2, 3}), BufferBytes(first));
  // Shared with the packet: the receiver cannot change the payload.
  EXPECT_EQ(kWrongState, first->Resize(1));
  first->Release();
  second->Release();
  EXPECT_EQ(before.references, CurrentCensus().references);

  EXPECT_EQ(1500u, packet->GetTime());
  EXPECT_EQ(0x80, packet->GetFlags());
  EXPECT_EQ(2, packet->GetSubstreamKey());
  EXPECT_EQ(0u, packet->IsLost());
}

// A null payload and an empty one differ: the first gives no buffer at all, the second a buffer of
// size 0. A receiver must therefore check the pointer before it asks for the size.
TEST_F(PacketTest, WithoutPayloadOrWithAnEmptyOne) {
  ComRef<Packet> lost = Packet::Create(nullptr, 0, 40, 0, 1, true);
  EXPECT_EQ(nullptr, lost->GetBuffer());
  EXPECT_NE(0u, lost->IsLost());

  ComRef<Packet> empty = Packet::Create(std::vector<uint8_t>{}, 40);
  // Adopt takes over the reference GetBuffer already added; Retain would add a second one that
  // nobody releases.
  ComRef<IBuffer> buffer = ComRef<IBuffer>::Adopt(empty->GetBuffer());
  ASSERT_TRUE(buffer) << "an empty payload is still a payload";
  EXPECT_EQ(0u, buffer->Size());
}

TEST_F(PacketTest, APayloadTakenOverIsHandedOnWithoutACopy) {
  // Exactly its size, so that even the AddressSanitizer build keeps it.
  std::vector<uint8_t> payload = {0x30, 9, 8, 7};
  // Noted before the move, since `payload` no longer owns the bytes afterwards. Moving a vector
  // hands over its storage, so an equal address later proves that no copy was made.
  const uint8_t* written = payload.data();
  ComRef<Packet> packet = Packet::Create(std::move(payload), 20, 1, 3, false);
  ASSERT_TRUE(packet);
  ComRef<IBuffer> buffer = ComRef<IBuffer>::Adopt(packet->GetBuffer());
  ASSERT_TRUE(buffer);
  EXPECT_EQ(written, buffer->Data()) << "the renderer reads the bytes where the source wrote them";
  EXPECT_EQ((std::vector<uint8_t>{0x30, 9, 8, 7}), BufferBytes(buffer.Get()));
  EXPECT_EQ(kWrongState, buffer->Resize(1)) << "shared with the packet, it cannot change";
  EXPECT_EQ(3, packet->GetSubstreamKey());
}

}  // namespace
}  // namespace host
}  // namespace kvx
