#pragma once
// Whether a vexo test run may go ahead: any argument the parser did not consume and any
// unsupported feature of the translation blocks it; warnings never do.

#include <string>
#include <variant>
#include <vector>

#include "vexo/args.hpp"
#include "vexo/warnings.hpp"

namespace oxbrow::vexo {

struct UnknownArgument {
  std::string argument;
  bool operator==(const UnknownArgument&) const = default;
};

using GateItem = std::variant<UnknownArgument, UnsupportedFeature>;

struct TestGateReport {
  std::vector<GateItem> blocking;
  std::vector<TranslationWarning> warnings;
  bool operator==(const TestGateReport&) const = default;
};

TestGateReport evaluate_test_gate(const VexoArgs& args, const TranslationResult& translation);

// One line per blocking item, joined by '\n' without a final one; arguments are shown
// redacted. No blocking items give the empty text.
std::string format_gate_report(const TestGateReport& report);

}  // namespace oxbrow::vexo
