#include "core/stream.hpp"

namespace oxbrow::core {

void beast_close_socket(BoxedStream& stream) { stream.close(); }

// A synchronous teardown cannot wait on an asynchronous stream; closing is the best it can do.
void teardown(boost::beast::role_type, BoxedStream& stream, error_code& ec) {
  stream.close();
  ec = {};
}

}  // namespace oxbrow::core
