/*
 * Reads a vexo command line into a VexoArgs in one pass, left to right, and checks it in a
 * separate step. parse_vexo_args looks each argument up in a table of options that take a value,
 * then tries the plain flags, and files the rest as unknown options or positional arguments. It
 * keeps URIs as raw text, so a bad URI does not fail the parse; they are parsed by listener_uris,
 * remote_chains and validate_contract. Forms outside the contract are accepted but leave a trace
 * in positional_arguments, which leftover_arguments returns.
 */
#include "vexo/args.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "protocol/http/text.hpp"
#include "vexo/names.hpp"
#include "vexo/redact.hpp"

namespace oxbrow::vexo {
namespace {

using Applied = core::Result<void, CompatError>;
using Apply = Applied (*)(VexoArgs&, std::string value);

// The names validate_contract accepts; apply_scheduler takes these and the long ones below.
constexpr std::array<std::string_view, 4> kSchedulers = {"fa", "rr", "rc", "lc"};
// Accepted by the parse under their long names, refused by the contract check.
constexpr std::array<std::string_view, 4> kLongSchedulers = {"first_available", "round_robin", "random_choice",
                                                             "least_connection"};

core::Unexpected<CompatError> invalid_args(std::string text) {
  return core::unexpected(CompatError::invalid_args(std::move(text)));
}

// The value is user text, so it goes through redact_vexo_text before it enters the message.
std::string invalid_choice(std::string_view scheduler) {
  return fmt::format("invalid choice: '{}' (choose from fa, rr, rc, lc)", redact_vexo_text(scheduler));
}

// An optional sign, then one or more ASCII digits, within 64 bits.
std::optional<int64_t> parse_i64(std::string_view text) {
  // std::from_chars reads a '-' but not a '+', so the plus is taken off by hand. After a plus no
  // minus is looked for, which makes "+-5" fail on its first character.
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  const std::string_view digits = !plus && text.starts_with('-') ? text.substr(1) : text;
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Fails on overflow and on text left after the digits, as in "12x".
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Tells a value such as "-5" from an option such as "-s". A lone "-" and a number beyond 64 bits
// do not qualify.
bool is_negative_number(std::string_view arg) {
  return arg.size() > 1 && arg.front() == '-' &&
         std::all_of(arg.begin() + 1, arg.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         parse_i64(arg).has_value();
}

// "-vd", "-dd", "-vvvv": each 'v' counts a verbose level, each 'd' a debug level.
bool is_letter_group(std::string_view arg) {
  return arg.size() > 1 && arg.front() == '-' &&
         std::all_of(arg.begin() + 1, arg.end(), [](char c) { return c == 'v' || c == 'd'; });
}

// Stops at 255; a plain increment would wrap a long run of letters back to zero.
void saturating_increment(uint8_t& count) {
  if (count < std::numeric_limits<uint8_t>::max()) ++count;
}

// Expects only 'v' and 'd', as is_letter_group ensures, since any other letter would count as
// debug. "-vdd" adds one verbose and two debug levels.
void count_letters(std::string_view letters, VexoArgs& out) {
  for (const char c : letters) {
    if (c == 'v') {
      saturating_increment(out.verbose_count);
    } else {
      saturating_increment(out.debug_count);
      out.debug = true;
    }
  }
}

// False means that nothing matched and out is unchanged, so the caller can go on to its next case.
bool apply_flag(std::string_view arg, VexoArgs& out) {
  if (arg == "-h" || arg == "--help") out.help = true;
  else if (arg == "--version") out.version = true;
  else if (arg == "--sys") out.sys = true;
  else if (arg == "--reuse") out.reuse = true;
  else if (arg == "--daemon") out.daemon = true;
  else if (is_letter_group(arg)) count_letters(arg.substr(1), out);
  else return false;
  return true;
}

void record(VexoArgs& out, std::string_view key, std::string_view value) {
  out.option_records.push_back(fmt::format("{}={}", key, value));
}

Applied apply_scheduler(VexoArgs& out, std::string value) {
  if (is_listed(kLongSchedulers, value)) {
    // Option and value go in as one entry, so a long name shows up among the leftovers although
    // the parse succeeds.
    out.positional_arguments.push_back("-s " + value);
  } else if (!is_listed(kSchedulers, value)) {
    return invalid_args(invalid_choice(value));
  }
  // Must run before the move on the next line, which empties value. With repeated options the last
  // scheduler wins, while the records keep each one.
  record(out, "scheduler", value);
  out.scheduler = std::move(value);
  return {};
}

// Unlike -a, whose text is checked only by validate_contract, the number is converted here and a
// bad one ends the parse.
Applied apply_auth(VexoArgs& out, std::string value) {
  const std::string_view trimmed = protocol::http::trim(value);
  if (trimmed.empty()) return invalid_args("--auth requires a non-empty numeric value");
  const auto seconds = parse_i64(trimmed);
  if (!seconds) return invalid_args(fmt::format("--auth value '{}' is not a valid integer", redact_vexo_text(trimmed)));
  // Negative values become zero, so "--auth -5" stores 0 seconds.
  out.auth = std::chrono::seconds(std::max<int64_t>(*seconds, 0));
  return {};
}

// Appends to a list member or replaces an optional one.
template <auto Member>
Applied store(VexoArgs& out, std::string value) {
  // Chosen at compile time from the member's type: repeated list options add up in the order
  // given, while for the others the last one wins.
  if constexpr (std::is_same_v<decltype(Member), std::vector<std::string> VexoArgs::*>) {
    (out.*Member).push_back(std::move(value));
  } else {
    out.*Member = std::move(value);
  }
  return {};
}

// The same, after recording "key=value".
template <const std::string_view& Key, auto Member>
Applied record_and_store(VexoArgs& out, std::string value) {
  // The record needs the text, so it is written before store moves the value away.
  record(out, Key, value);
  return store<Member>(out, std::move(value));
}

// Named constants because record_and_store takes its key by reference as a template argument,
// which needs an object with static storage. Sharing them makes "-ul x" and "--udp-listen x" both
// record "udp-listen=x".
constexpr std::string_view kUdpListen = "udp-listen";
constexpr std::string_view kUdpRemote = "udp-remote";
constexpr std::string_view kAlive = "alive";
constexpr std::string_view kBlock = "block";
constexpr std::string_view kLog = "log";
constexpr std::string_view kRulefile = "rulefile";
constexpr std::string_view kSsl = "ssl";
constexpr std::string_view kPac = "pac";
constexpr std::string_view kTest = "test";
constexpr std::string_view kGet = "get";

// One table row: the exact option text and the function that stores its value.
struct ValueOption {
  std::string_view text;
  // A form vexo's own contract does not have: it is also kept as a positional argument.
  bool outside_contract;
  Apply apply;
};

// The array size must match the number of rows. A missing row would be filled with an empty text
// and a null function, which an empty argument would then match and call.
constexpr std::array<ValueOption, 20> kValueOptions = {{
    {"-l", false, store<&VexoArgs::listeners>},
    {"--listen", true, store<&VexoArgs::listeners>},
    {"-r", false, store<&VexoArgs::remotes>},
    {"--remote", true, store<&VexoArgs::remotes>},
    {"-ul", false, record_and_store<kUdpListen, &VexoArgs::udp_listeners>},
    {"--udp-listen", true, record_and_store<kUdpListen, &VexoArgs::udp_listeners>},
    {"-ur", false, record_and_store<kUdpRemote, &VexoArgs::udp_remotes>},
    {"--udp-remote", true, record_and_store<kUdpRemote, &VexoArgs::udp_remotes>},
    {"-s", false, apply_scheduler},
    {"-a", false, record_and_store<kAlive, &VexoArgs::alive>},
    {"-b", false, record_and_store<kBlock, &VexoArgs::blocks>},
    {"--log", true, record_and_store<kLog, &VexoArgs::log_files>},
    {"-log", true, record_and_store<kLog, &VexoArgs::log_files>},
    {"--rulefile", true, record_and_store<kRulefile, &VexoArgs::rulefiles>},
    {"-rulefile", true, record_and_store<kRulefile, &VexoArgs::rulefiles>},
    {"--ssl", false, record_and_store<kSsl, &VexoArgs::ssl>},
    {"--pac", false, record_and_store<kPac, &VexoArgs::pac>},
    {"--test", false, record_and_store<kTest, &VexoArgs::test>},
    {"--get", false, record_and_store<kGet, &VexoArgs::gets>},
    {"--auth", false, apply_auth},
}};

// Compares whole arguments, so a joined form such as "--listen=x" is not found and ends up as an
// unknown option. The pointer refers to the static table and stays valid.
const ValueOption* find_value_option(std::string_view arg) {
  const auto* found = std::find_if(kValueOptions.begin(), kValueOptions.end(),
                                   [&](const ValueOption& o) { return o.text == arg; });
  return found == kValueOptions.end() ? nullptr : found;
}

// The argument after position `at`, which moves onto it. Only -a and --auth take a
// negative number; any other text beginning with '-' is the next option, not a value.
core::Result<std::string, CompatError> take_option_value(std::span<const std::string> args, std::size_t& at,
                                                         std::string_view option) {
  // Moving the caller's index consumes the value, so the loop in parse_vexo_args continues after
  // it.
  ++at;
  if (at >= args.size()) return core::unexpected(CompatError::missing_argument(fmt::format("{} requires a value", option)));
  const std::string& value = args[at];
  const bool takes_negative = option == "--auth" || option == "-a";
  // "-a -5" passes, while "-l -r" reports that -l lacks its value and does not take "-r" as a
  // listener.
  if (value.starts_with('-') && !(takes_negative && is_negative_number(value))) {
    return core::unexpected(CompatError::missing_argument(fmt::format("{} requires a value", option)));
  }
  return value;
}

// The first bare argument becomes the listener if there is none yet, and later ones become
// remotes. Order matters: in "-l A B" the B is a remote, but in "B -l A" both are listeners.
void add_positional(const std::string& arg, VexoArgs& out) {
  (out.listeners.empty() ? out.listeners : out.remotes).push_back(arg);
  out.positional_arguments.push_back(arg);
}

// Stops at the first text that does not parse and drops the parsed values, as only the verdict is
// needed.
template <class Parse>
Applied check_each(const std::vector<std::string>& texts, Parse parse, std::string_view what) {
  for (const auto& text : texts) {
    if (auto parsed = parse(text); !parsed) return invalid_args(fmt::format("invalid {} URI: {}", what, parsed.error()));
  }
  return {};
}

// All or nothing: the first failure discards what was parsed so far. The error comes back without
// an option name, which validate_contract adds.
template <class T, class Parse>
core::Result<std::vector<T>, CompatError> parse_each(const std::vector<std::string>& texts, Parse parse) {
  std::vector<T> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto parsed = parse(text);
    if (!parsed) return core::unexpected(std::move(parsed).error());
    out.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace

core::Result<VexoArgs, CompatError> parse_vexo_args(std::span<const std::string> args) {
  VexoArgs out;
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string& arg = args[at];
    if (const ValueOption* option = find_value_option(arg)) {
      auto value = take_option_value(args, at, option->text);
      if (!value) return core::unexpected(std::move(value).error());
      // Only the option's name is kept here: "--listen a b" gives listener "a", remote "b" and the
      // positional arguments "--listen" and "b".
      if (option->outside_contract) out.positional_arguments.push_back(arg);
      if (auto applied = option->apply(out, std::move(*value)); !applied) return core::unexpected(std::move(applied).error());
    } else if (apply_flag(arg, out)) {
      continue;
    } else if (arg.starts_with('-')) {
      // Must come after the table and the flags, since their texts begin with '-' too. The option
      // does not consume a value, so a following word is treated as positional.
      out.unknown_options.push_back(arg);
    } else {
      add_positional(arg, out);
    }
  }
  return out;
}

// The parse does not add this listener itself; without any listener argument its list stays empty.
VexoArgs VexoArgs::default_args() {
  VexoArgs out;
  out.listeners.push_back("http+socks4+socks5://:8080");
  return out;
}

// Unknown options come first, then positional arguments, so the order between the two groups on
// the command line is not kept.
std::vector<std::string> VexoArgs::leftover_arguments() const {
  std::vector<std::string> out = unknown_options;
  out.insert(out.end(), positional_arguments.begin(), positional_arguments.end());
  return out;
}

std::vector<TranslationWarning> VexoArgs::unknown_option_warnings() const {
  std::vector<TranslationWarning> out;
  out.reserve(unknown_options.size());
  for (const auto& option : unknown_options) {
    out.push_back({fmt::format("unrecognized option '{}'", redact_vexo_text(option)), "unknown-flag"});
  }
  return out;
}

core::Result<std::vector<VexoUri>, CompatError> VexoArgs::listener_uris() const {
  return parse_each<VexoUri>(listeners, parse_vexo_uri);
}

core::Result<std::vector<VexoChain>, CompatError> VexoArgs::remote_chains() const {
  return parse_each<VexoChain>(remotes, parse_vexo_chain);
}

// Reports the first problem only, in the order listeners, remotes, scheduler, -a, UDP listeners,
// UDP remotes. Absent options and empty lists pass.
core::Result<void, CompatError> VexoArgs::validate_contract() const {
  if (auto uris = listener_uris(); !uris) return invalid_args(fmt::format("invalid -l URI: {}", uris.error()));
  if (auto chains = remote_chains(); !chains) return invalid_args(fmt::format("invalid -r URI: {}", chains.error()));
  // Refuses the long names that the parse let through: "-s round_robin" parses but fails here.
  if (scheduler && !is_listed(kSchedulers, *scheduler)) return invalid_args(invalid_choice(*scheduler));
  if (alive && !parse_i64(*alive)) {
    return invalid_args(fmt::format("-a value '{}' is not a valid integer", redact_vexo_text(*alive)));
  }
  if (auto udp = check_each(udp_listeners, parse_vexo_uri, "udp-listen"); !udp) return udp;
  return check_each(udp_remotes, parse_vexo_uri, "udp-remote");
}

}  // namespace oxbrow::vexo
