#pragma once
// A vexo command line. The parse is lenient: unknown options and positional arguments are
// kept, not refused, so a translation can still run and report them; validate_contract is
// the strict check of vexo's own contract.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "vexo/chain.hpp"
#include "vexo/error.hpp"
#include "vexo/uri.hpp"
#include "vexo/warnings.hpp"

namespace oxbrow::vexo {

struct VexoArgs {
  // Lists keep command-line order.
  std::vector<std::string> listeners;
  std::vector<std::string> remotes;
  // "key=value" for every value option that records one.
  std::vector<std::string> option_records;
  std::vector<std::string> udp_listeners;
  std::vector<std::string> udp_remotes;
  std::vector<std::string> blocks;
  std::vector<std::string> log_files;
  std::vector<std::string> rulefiles;
  // Each meant as "PATH,FILE".
  std::vector<std::string> gets;
  std::vector<std::string> unknown_options;
  // Positional arguments, and the option forms vexo's own contract does not have.
  std::vector<std::string> positional_arguments;
  std::optional<std::string> ssl;
  std::optional<std::string> pac;
  std::optional<std::string> test;
  std::optional<std::string> scheduler;
  // The alive-check interval, unchecked until validate_contract.
  std::optional<std::string> alive;
  std::optional<std::chrono::seconds> auth;
  bool debug = false;
  bool daemon = false;
  bool reuse = false;
  bool sys = false;
  bool help = false;
  bool version = false;
  uint8_t verbose_count = 0;
  uint8_t debug_count = 0;

  // What an empty command line stands for: the one listener "http+socks4+socks5://:8080".
  static VexoArgs default_args();

  // The unknown options, then the positional arguments; strict callers refuse any.
  std::vector<std::string> leftover_arguments() const;
  // One "unknown-flag" warning per unknown option, the option shown redacted.
  std::vector<TranslationWarning> unknown_option_warnings() const;
  core::Result<std::vector<VexoUri>, CompatError> listener_uris() const;
  core::Result<std::vector<VexoChain>, CompatError> remote_chains() const;
  core::Result<void, CompatError> validate_contract() const;

  bool operator==(const VexoArgs&) const = default;
};

// The arguments without the program name.
core::Result<VexoArgs, CompatError> parse_vexo_args(std::span<const std::string> args);

}  // namespace oxbrow::vexo
