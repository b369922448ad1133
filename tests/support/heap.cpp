#include "support/heap.hpp"

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' own count, since their allocators pass malloc's statistics by.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace oxbrow::test_support {

long long heap_bytes_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

}  // namespace oxbrow::test_support
