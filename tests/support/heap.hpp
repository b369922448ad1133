#pragma once
// The heap bytes the whole process has in use, for tests that bound what an idle object holds.
// Under the sanitizer the count is its allocator's own, exact; otherwise it is malloc's, which
// also holds what the allocator keeps for reuse, so bounds there need some slack.

namespace oxbrow::test_support {

long long heap_bytes_in_use();

}  // namespace oxbrow::test_support
