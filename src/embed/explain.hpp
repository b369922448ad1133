#pragma once
// Explanations a host asks for without starting a service: which rule and action routing would
// give a connection, and a plain summary of a configuration document.

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/target_addr.hpp"
#include "routing/explain.hpp"

namespace oxbrow::embed {

struct RouteExplainError {
  enum class Kind { Parse, Compile };
  Kind kind;
  // "failed to parse TOML: ..." or "failed to compile config: ..."; never anything read out of
  // the files the document names.
  std::string text;
};

// Reads the document with the full schema and compiles it (no version check, no validation),
// then explains a TCP SOCKS5 request to `target` with no source, listener or identity against
// the compiled rules and default action; groups are not instantiated. Generation 0.
core::Result<routing::RouteExplanation, RouteExplainError> explain_route(std::string_view toml,
                                                                        const core::TargetAddr& target);

// The plain-data summary of a document read as generic TOML; see summarize_config_document.
struct ConfigSummary {
  // One record per array element, keys in their fixed order; absent keys are left out.
  struct Field {
    std::string key;
    // A text, a flag that is always true, or a list of texts.
    enum class Kind { Text, True, List } kind;
    std::string text;
    std::vector<std::string> list;
  };
  using Record = std::vector<Field>;
  std::vector<Record> listeners, upstreams, upstream_groups, rules, reverse_servers, reverse_clients;
  std::vector<std::string> security_notes;
};

// Fails only on text that is not TOML: "failed to parse TOML: {reader's error}".
core::Result<ConfigSummary, std::string> summarize_config_document(std::string_view toml);

}  // namespace oxbrow::embed
