/*
 * Gathers what blocks a test run and renders it as text. An empty blocking list means the run may
 * proceed; warnings are copied for display only.
 */
#include "vexo/gate.hpp"

#include <fmt/format.h>

#include "vexo/redact.hpp"

namespace oxbrow::vexo {
namespace {

// One overload per GateItem alternative; std::visit will not compile if a new alternative lacks
// one.
struct GateLine {
  std::string operator()(const UnknownArgument& item) const {
    return fmt::format("unknown option '{}'", redact_vexo_text(item.argument));
  }
  std::string operator()(const UnsupportedFeature& item) const { return item.to_string(); }
};

}  // namespace

TestGateReport evaluate_test_gate(const VexoArgs& args, const TranslationResult& translation) {
  TestGateReport report;
  // Leftover arguments come before features, and format_gate_report keeps that order.
  for (auto& argument : args.leftover_arguments()) report.blocking.emplace_back(UnknownArgument{std::move(argument)});
  for (auto& feature : translation.unsupported_features()) report.blocking.emplace_back(std::move(feature));
  report.warnings = translation.warnings();
  return report;
}

std::string format_gate_report(const TestGateReport& report) {
  std::string out;
  for (std::size_t i = 0; i < report.blocking.size(); ++i) {
    if (i > 0) out += '\n';
    out += std::visit(GateLine{}, report.blocking[i]);
  }
  return out;
}

}  // namespace oxbrow::vexo
