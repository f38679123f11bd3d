// byte_input.h: ByteInput, where the ASF front end reads a file's bytes
// from: a file, a pipe or FIFO, standard input ("-"), a buffer in memory
// (the whole-file fuzz target), or a server (network_input.h). libavformat
// reads through it by its custom I/O, so the front end sees every byte
// once, in order, and never opens the input a second time (a pipe would
// lose what a second reader took).
//
// Owned by the AsfSource that reads it; one thread, but Interrupt.
#ifndef KVX_HOST_SOURCE_BYTE_INPUT_H_
#define KVX_HOST_SOURCE_BYTE_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvx {
namespace host {

class ByteInput {
 public:
  virtual ~ByteInput() = default;

  // Up to `size` bytes into `out`: the count read, 0 at the end, -1 for a
  // read error (errno set).
  virtual int64_t Read(uint8_t* out, size_t size) = 0;
  // Whether Seek and Size work: a regular file or memory, not a pipe.
  virtual bool Seekable() const = 0;
  // Moves the read position to `offset` from the start; false when the
  // input cannot seek or the offset lies past its end.
  virtual bool Seek(uint64_t offset) = 0;
  // The size in bytes, when the input knows it.
  virtual std::optional<uint64_t> Size() const = 0;

  // From any thread: a read that blocks (a network input waiting for a
  // server) returns soon after with a failure, and so does every read after
  // it. Inputs that never block ignore it.
  virtual void Interrupt() {}
  // Why the last failed read failed, in words, when the input knows more
  // than errno says (a network input that gave up on a server); empty
  // otherwise.
  virtual std::string Problem() const { return {}; }
  // How many times the input went on past a stretch of the stream it could
  // not get (a live stream resumed at its live point after a drop): the
  // stream's times jump there. 0 for inputs that never skip.
  virtual uint32_t Gaps() const { return 0; }
  // The reader took a whole unit from what it read: the header, then each
  // packet. A network input counts its give-up from the last one.
  virtual void Progress() {}
  // From any thread: whether a read is waiting for data that is late (a
  // server that has sent nothing for a while).
  virtual bool Starved() const { return false; }
};

// Opens `path` for reading: "-" is standard input (borrowed, not closed).
// A FIFO blocks until a writer opens it, as reading one does. Null with
// the reason in `error` (strerror's text) when it cannot be opened.
std::unique_ptr<ByteInput> OpenFileInput(const std::string& path, std::string* error);

// The bytes of `data` (copied), seekable.
std::unique_ptr<ByteInput> MemoryInput(std::vector<uint8_t> data);

}  // namespace host
}  // namespace kvx

#endif  // KVX_HOST_SOURCE_BYTE_INPUT_H_
