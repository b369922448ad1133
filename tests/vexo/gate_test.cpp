#include <gtest/gtest.h>

#include "vexo/gate.hpp"

namespace oxbrow::vexo {
namespace {

using Strings = std::vector<std::string>;

VexoArgs parsed(Strings args) {
  auto r = parse_vexo_args(args);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? std::move(*r) : VexoArgs{};
}

TEST(TestGate, LeftoverArgumentsThenUnsupportedFeaturesBlock) {
  TranslationResult translation;
  translation.push_warning("log-file", "w1").push_unsupported("daemon", "M").push_warning("unknown-flag", "w2");
  const auto report = evaluate_test_gate(parsed({"--odd", "-l", "http://:1", "socks5://h:1"}), translation);
  EXPECT_EQ(report.blocking, (std::vector<GateItem>{UnknownArgument{"--odd"}, UnknownArgument{"socks5://h:1"},
                                                    UnsupportedFeature{"M", "daemon"}}));
  EXPECT_EQ(report.warnings, (std::vector<TranslationWarning>{{"w1", "log-file"}, {"w2", "unknown-flag"}}));
  EXPECT_EQ(format_gate_report(report),
            "unknown option '--odd'\nunknown option 'socks5://h:1'\nunsupported daemon: M");
}

TEST(TestGate, OneLeftoverAndOneFeatureRenderAsTwoLines) {
  TranslationResult translation;
  translation.push_unsupported("daemon", "M");
  EXPECT_EQ(format_gate_report(evaluate_test_gate(parsed({"-x"}), translation)),
            "unknown option '-x'\nunsupported daemon: M");
}

TEST(TestGate, WarningsAloneDoNotBlock) {
  TranslationResult translation;
  translation.push_warning("unknown-flag", "w");
  const auto report = evaluate_test_gate(parsed({"-l", "http://:1"}), translation);
  EXPECT_TRUE(report.blocking.empty());
  EXPECT_EQ(report.warnings.size(), 1u);
  EXPECT_EQ(format_gate_report(report), "");
}

TEST(TestGate, ArgumentsAreShownRedacted) {
  const auto report = evaluate_test_gate(parsed({"-l", "http://:1", "socks5://user:secret@h:1"}), TranslationResult{});
  EXPECT_EQ(format_gate_report(report), "unknown option 'socks5://****@h:1'");
}

}  // namespace
}  // namespace oxbrow::vexo
