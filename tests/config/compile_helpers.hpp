#pragma once
// Helpers shared by the compilation test files; defined in compile_config_test.cpp.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "config/compile/compile.hpp"

namespace oxbrow::config::compile_testing {

struct ErrorCase {
  std::string document;
  std::string display;
};
// An environment holding exactly these variables.
CompileEnv env_of(std::map<std::string, std::string> vars);
CompileResult<CompiledConfig> compile_text(std::string_view doc, const CompileEnv& env = env_of({}));
// The display of the Invalid error the document must fail with.
std::string compile_error(std::string_view doc, const CompileEnv& env = env_of({}));
void expect_errors(const std::vector<ErrorCase>& cases, const CompileEnv& env = env_of({}));

}  // namespace oxbrow::config::compile_testing
