#pragma once
// Byte buffers that one thread keeps for its next taker. A stream gives its buffers back
// whenever it has to wait for bytes, which between the reads of a bulk transfer is often: taken
// again from here, the same buffer comes back without a call to the allocator, while an idle
// tunnel holds none. Only a few are kept, so that the memory of tunnels gone idle goes too.
// One pool per thread, so nothing is locked; a coroutine asks for its thread's pool afresh after
// every suspension, since it may resume elsewhere.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace oxbrow::core {

class BufferPool {
 public:
  // Buffers kept idle at most; more are freed when given back.
  static constexpr std::size_t kKeep = 8;

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  static BufferPool& this_thread();

  // A kept buffer of exactly `size` bytes, the one given back last, or a new one; never zeroed.
  std::unique_ptr<uint8_t[]> take(std::size_t size);
  // `buffer` holds `size` bytes; nothing when it is empty.
  void give_back(std::unique_ptr<uint8_t[]> buffer, std::size_t size) noexcept;
  // What the kept buffers hold, in bytes.
  std::size_t kept_bytes() const noexcept;

 private:
  struct Kept {
    std::size_t size;
    std::unique_ptr<uint8_t[]> buffer;
  };
  std::vector<Kept> kept_;
};

}  // namespace oxbrow::core
