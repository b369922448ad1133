#pragma once
// Two connected in-memory streams: what one writes the other reads, through a bounded buffer
// per direction. Half-close and close behave as on a TCP connection: after a shutdown or close
// the peer reads what is left and then end of stream; writing to a closed end fails with
// broken_pipe; after an abort the peer reads what is left and then connection_reset, and its
// writes fail with connection_reset. For tests of every component that speaks over a stream.

#include <cstddef>

#include "core/stream.hpp"

namespace oxbrow::core {

struct DuplexPair {
  BoxedStream first;
  BoxedStream second;
};

// Each direction buffers at most `capacity` bytes; a writer beyond that waits for the reader.
DuplexPair make_duplex_pair(net::any_io_executor executor, std::size_t capacity = 64 * 1024);

}  // namespace oxbrow::core
