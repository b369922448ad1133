#pragma once
// The operating system this build runs on, as the text every platform dispatch compares.

#include <string_view>

namespace oxbrow::sysproxy {

#if defined(__APPLE__)
inline constexpr std::string_view kPlatform = "macos";
#elif defined(_WIN32)
inline constexpr std::string_view kPlatform = "windows";
#else
inline constexpr std::string_view kPlatform = "linux";
#endif

inline constexpr std::string_view kLinux = "linux";
inline constexpr std::string_view kMacos = "macos";
inline constexpr std::string_view kWindows = "windows";

}  // namespace oxbrow::sysproxy
