#pragma once
// The engine's version, as the module and the admin status page show it.

namespace oxbrow::core {

inline constexpr const char* kVersion = "1.0.6";

}  // namespace oxbrow::core
