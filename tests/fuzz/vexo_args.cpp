// vexo command lines: the input split at NUL bytes into arguments, parsed, checked against
// vexo's contract, and translated to a native document and compiled. Command lines that name
// files to read (rule files, TLS material, block lists, static content) are only parsed: what
// this target tests is the text, not the files of this machine.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vexo/args.hpp"
#include "vexo/inputs.hpp"
#include "vexo/translate/entry.hpp"

namespace {

using namespace oxbrow::vexo;

std::vector<std::string> split_arguments(std::string_view text) {
  std::vector<std::string> args;
  for (;;) {
    const auto end = text.find('\0');
    args.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) return args;
    text.remove_prefix(end + 1);
  }
}

bool names_files(const VexoArgs& args, std::string_view text) {
  return !args.rulefiles.empty() || args.ssl || !args.blocks.empty() || !args.gets.empty() ||
         text.find("rules_file") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto argv = split_arguments(text);
  auto args = parse_vexo_args(argv);
  if (!args) return 0;
  (void)args->leftover_arguments();
  (void)args->unknown_option_warnings();
  (void)args->listener_uris();
  (void)args->remote_chains();
  (void)args->validate_contract();
  (void)read_translation_inputs(*args);
  if (!names_files(*args, text)) (void)compile_vexo_service(*args);
  return 0;
}
