#pragma once
// Reads the sample lines of a rendered text back into a map, so tests can check values by the
// series name as it appears on the wire.

#include <map>
#include <sstream>
#include <string>

namespace oxbrow::metrics::testing {

inline std::map<std::string, std::string> samples_of(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

// The value of one series, or "absent" when the text has no such sample line.
inline std::string sample(const std::string& text, const std::string& series) {
  const auto samples = samples_of(text);
  const auto it = samples.find(series);
  return it == samples.end() ? "absent" : it->second;
}

}  // namespace oxbrow::metrics::testing
