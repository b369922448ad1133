#pragma once
// Masks credentials in a vexo text that is echoed back to the user (error messages,
// warnings, gate reports) without being parsed first.

#include <string>
#include <string_view>

namespace oxbrow::vexo {

// Cuts the text at every "__" (brackets ignored, so a malformed chain is cut too) and, in
// each piece, replaces the user information before the last '@' by "****" and everything
// after the first '#' by "****", since a vexo fragment may carry "user:password".
std::string redact_vexo_text(std::string_view text);

}  // namespace oxbrow::vexo
