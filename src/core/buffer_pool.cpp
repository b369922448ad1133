/*
 * Recycles byte buffers within one thread through a small list ordered from oldest to newest.
 * give_back() appends to the list and take() searches it from the end.
 */
#include "core/buffer_pool.hpp"

#include <utility>

namespace oxbrow::core {

BufferPool& BufferPool::this_thread() {
  thread_local BufferPool pool;
  return pool;
}

std::unique_ptr<uint8_t[]> BufferPool::take(std::size_t size) {
  for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
    if (it->size != size) continue;
    std::unique_ptr<uint8_t[]> buffer = std::move(it->buffer);
    // A reverse iterator's base() is one element further on, so it is advanced first to erase the
    // entry just emptied.
    kept_.erase(std::next(it).base());
    return buffer;
  }
  return std::make_unique_for_overwrite<uint8_t[]>(size);
}

void BufferPool::give_back(std::unique_ptr<uint8_t[]> buffer, std::size_t size) noexcept {
  if (!buffer) return;
  // The oldest goes first: the newest are the ones a busy stream takes back.
  if (kept_.size() == kKeep) kept_.erase(kept_.begin());
  // One reservation is enough: the size never passes kKeep, so push_back does not reallocate.
  if (kept_.capacity() == 0) kept_.reserve(kKeep);
  kept_.push_back(Kept{size, std::move(buffer)});
}

std::size_t BufferPool::kept_bytes() const noexcept {
  std::size_t bytes = 0;
  for (const Kept& kept : kept_) bytes += kept.size;
  return bytes;
}

}  // namespace oxbrow::core
