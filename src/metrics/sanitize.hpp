#pragma once

#include <string>
#include <string_view>

namespace oxbrow::metrics {

// Route-decision label values: control characters (U+0000..U+001F, U+007F..U+009F) become "_",
// and a text longer than 125 bytes is cut at a character boundary and ends with "...", so the
// result is at most 128 bytes.
std::string sanitize_label_value(std::string_view text);

}  // namespace oxbrow::metrics
