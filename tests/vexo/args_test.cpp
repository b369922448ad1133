/*
 * Covers the path of a vexo command line from raw words to translation inputs. Parsing fills a
 * VexoArgs and stops only on missing or malformed values, validate_contract then applies stricter
 * checks, and read_translation_inputs turns the result into listeners, chains and notes. Several
 * inputs pass one stage and fail the next, so each test matters for the stage it calls. Messages
 * are compared exactly, including the masking of credentials.
 */
#include <gtest/gtest.h>

#include "vexo/args.hpp"
#include "vexo/expect_failures.hpp"
#include "vexo/inputs.hpp"

namespace oxbrow::vexo {
namespace {

using Strings = std::vector<std::string>;

core::Result<VexoArgs, CompatError> parse(Strings args) { return parse_vexo_args(args); }

// For tests that expect parsing to succeed. GoogleTest's fatal assertions need a void function, so
// a failure is only recorded here and an empty VexoArgs is returned, letting the caller carry on.
VexoArgs parsed(Strings args) {
  auto r = parse(args);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? std::move(*r) : VexoArgs{};
}

// Gives "<ok>" when validation passes, so that success and error rows fit in one string column.
std::string contract_error(Strings args) {
  const auto result = parsed(std::move(args)).validate_contract();
  return result ? "<ok>" : result.error().to_string();
}

// Parsing no words does not fall back to the defaults: a caller wanting the :8080 listener has to
// ask default_args for it. The last check shows that the listener is the only difference between
// the two.
TEST(VexoArgsParse, EmptyListHasNoListenerWhileTheDefaultHasOne) {
  EXPECT_EQ(parsed({}), VexoArgs{});
  EXPECT_TRUE(parsed({}).listeners.empty());
  const auto defaults = VexoArgs::default_args();
  EXPECT_EQ(defaults.listeners, (Strings{"http+socks4+socks5://:8080"}));
  VexoArgs only_listener;
  only_listener.listeners = defaults.listeners;
  EXPECT_EQ(defaults, only_listener);
}

// The first positional becomes the listener only if -l has not supplied one, and the rest become
// remotes. An empty word counts as positional. Positionals remain leftovers even after being used,
// and unknown options are listed ahead of them, so "-x" moves from last to first.
TEST(VexoArgsParse, PositionalArgumentsBecomeListenerThenRemotes) {
  const auto args = parsed({"-l", "http+socks5://:1080", "socks5://10.0.0.1:1080"});
  EXPECT_EQ(args.listeners, (Strings{"http+socks5://:1080"}));
  EXPECT_EQ(args.remotes, (Strings{"socks5://10.0.0.1:1080"}));
  EXPECT_EQ(args.leftover_arguments(), (Strings{"socks5://10.0.0.1:1080"}));

  const auto bare = parsed({"a", "b", "", "-x"});
  EXPECT_EQ(bare.listeners, (Strings{"a"}));
  EXPECT_EQ(bare.remotes, (Strings{"b", ""}));
  EXPECT_EQ(bare.leftover_arguments(), (Strings{"-x", "a", "b", ""}));
}

// A negative number such as "-5" is accepted as the value of -a although it starts with a dash.
// Repeating --ssl overwrites the field but adds a second record, while --log and --rulefile gather
// both values. The -r option leaves no record.
TEST(VexoArgsParse, ValueOptionsFillTheirListsAndRecords) {
  const auto args = parsed({"-ul", "socks5://:1", "-ur", "ss://h:2", "-a", "-5", "-b", "ads", "--log", "l.txt",
                            "-log", "m.txt", "--rulefile", "r1", "-rulefile", "r2", "--ssl", "a", "--ssl", "b",
                            "--pac", "/p.pac", "--test", "http://t", "--get", "/x,f", "-r", "http://h:3", "-s", "rc"});
  EXPECT_EQ(args.udp_listeners, (Strings{"socks5://:1"}));
  EXPECT_EQ(args.udp_remotes, (Strings{"ss://h:2"}));
  EXPECT_EQ(args.alive, "-5");
  EXPECT_EQ(args.blocks, (Strings{"ads"}));
  EXPECT_EQ(args.log_files, (Strings{"l.txt", "m.txt"}));
  EXPECT_EQ(args.rulefiles, (Strings{"r1", "r2"}));
  EXPECT_EQ(args.ssl, "b");
  EXPECT_EQ(args.pac, "/p.pac");
  EXPECT_EQ(args.test, "http://t");
  EXPECT_EQ(args.gets, (Strings{"/x,f"}));
  EXPECT_EQ(args.remotes, (Strings{"http://h:3"}));
  EXPECT_EQ(args.scheduler, "rc");
  EXPECT_EQ(args.option_records,
            (Strings{"udp-listen=socks5://:1", "udp-remote=ss://h:2", "alive=-5", "block=ads", "log=l.txt", "log=m.txt",
                     "rulefile=r1", "rulefile=r2", "ssl=a", "ssl=b", "pac=/p.pac", "test=http://t", "get=/x,f",
                     "scheduler=rc"}));
  // The option forms outside vexo's contract stay behind as leftovers.
  EXPECT_EQ(args.positional_arguments, (Strings{"--log", "-log", "--rulefile", "-rulefile"}));
}

TEST(VexoArgsParse, LongFormsActLikeShortOnesButAreLeftOver) {
  const auto args = parsed({"--listen", ":8080", "--remote", "http://h:1", "--udp-listen", "u", "--udp-remote", "v"});
  EXPECT_EQ(args.listeners, (Strings{":8080"}));
  EXPECT_EQ(args.remotes, (Strings{"http://h:1"}));
  EXPECT_EQ(args.udp_listeners, (Strings{"u"}));
  EXPECT_EQ(args.udp_remotes, (Strings{"v"}));
  EXPECT_EQ(args.option_records, (Strings{"udp-listen=u", "udp-remote=v"}));
  // Just the option spelling is left over. Its value has been consumed and does not appear.
  EXPECT_EQ(args.leftover_arguments(), (Strings{"--listen", "--remote", "--udp-listen", "--udp-remote"}));
}

// Letters are counted across clusters and separate words: "-vv" and "-vd" make three v's, "-d" and
// "-vd" make two d's. Counts stop at 255 instead of wrapping, whether 300 letters come in one word
// or in 300 words.
TEST(VexoArgsParse, FlagsAndLetterCounts) {
  const auto args = parsed({"-vv", "-d", "-vd", "--sys", "--reuse", "--daemon", "-h", "--version"});
  EXPECT_EQ(args.verbose_count, 3);
  EXPECT_EQ(args.debug_count, 2);
  EXPECT_TRUE(args.debug);
  EXPECT_TRUE(args.sys && args.reuse && args.daemon && args.help && args.version);

  EXPECT_TRUE(parsed({"--help"}).help);
  EXPECT_FALSE(parsed({"-vvv"}).debug);
  EXPECT_EQ(parsed({"-vvv"}).verbose_count, 3);
  EXPECT_EQ(parsed({"-" + std::string(300, 'v')}).verbose_count, 255);
  EXPECT_EQ(parsed({"-" + std::string(300, 'd')}).debug_count, 255);
  Strings many(300, "-v");
  EXPECT_EQ(parsed(many).verbose_count, 255);
}

// Negative values clamp to zero seconds, and an absent option stays distinct from that zero.
// Surrounding whitespace is trimmed, including the ideographic and no-break spaces in the third
// case.
TEST(VexoArgsParse, AuthSeconds) {
  EXPECT_EQ(parsed({"--auth", "-5"}).auth, std::chrono::seconds(0));
  EXPECT_EQ(parsed({"--auth", " 7\t"}).auth, std::chrono::seconds(7));
  EXPECT_EQ(parsed({"--auth", "\u3000+30\u00a0"}).auth, std::chrono::seconds(30));
  EXPECT_FALSE(parsed({}).auth);
  // --auth records nothing.
  EXPECT_TRUE(parsed({"--auth", "1"}).option_records.empty());
}

// An option joined to its value by '=' is not split, so "--ssl=a,b" is unknown although "--ssl" is
// known. A bare "--" does not end option parsing either. The stored words keep their secrets. Only
// the warnings are masked, and the mask swallows everything before '@', including the option name,
// so print the warnings and not unknown_options.
TEST(VexoArgsParse, UnknownOptionsAreKeptAndWarnedRedacted) {
  const auto args = parsed({"--ssl=a,b", "-", "--", "-x", "--pw=u:secret@h"});
  EXPECT_EQ(args.unknown_options, (Strings{"--ssl=a,b", "-", "--", "-x", "--pw=u:secret@h"}));
  const auto warnings = args.unknown_option_warnings();
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0], (TranslationWarning{"unrecognized option '--ssl=a,b'", "unknown-flag"}));
  EXPECT_EQ(warnings[4], (TranslationWarning{"unrecognized option '****@h'", "unknown-flag"}));
}

// The parser accepts this long name but the contract check refuses it, unlike 'xx', which already
// fails in parsing. The leftover joins option and value in a single entry.
TEST(VexoArgsParse, LongSchedulerNamesParseButBreakTheContract) {
  const auto args = parsed({"-s", "round_robin"});
  EXPECT_EQ(args.scheduler, "round_robin");
  EXPECT_EQ(args.option_records, (Strings{"scheduler=round_robin"}));
  EXPECT_EQ(args.leftover_arguments(), (Strings{"-s round_robin"}));
  EXPECT_EQ(contract_error({"-l", "http://:1", "-s", "round_robin"}),
            "invalid vexo arguments: invalid choice: 'round_robin' (choose from fa, rr, rc, lc)");
}

TEST(VexoArgsParse, FailuresWithExactMessages) {
  using K = CompatError::Kind;
  // Lets a failure row spell its arguments as one line, cut at single spaces. "<blank>" stands for
  // a word of pure whitespace, which could not be written otherwise.
  const auto from_words = [](std::string_view line) {
    Strings words;
    std::size_t at = 0;
    // The test is <= so that a line ending in a space, or an empty line, still yields a final
    // empty word.
    while (at <= line.size()) {
      const auto space = line.find(' ', at);
      const auto word = line.substr(at, space - at);
      words.emplace_back(word == "<blank>" ? std::string_view(" \t ") : word);
      // Must come before the step forward, because npos + 1 wraps to 0 and the loop would start
      // again from the beginning.
      if (space == std::string_view::npos) break;
      at = space + 1;
    }
    return parse(words);
  };
  // A word starting with a dash counts as a missing value unless the option takes a number and the
  // word is an integer that fits. That is why "-5" works for --auth but "-5x" and the huge
  // negative number are reported as missing. The huge positive number and "+-5" do not start with
  // a dash, so they are taken as values and rejected as invalid integers.
  expect_failures(from_words, {
      {"-l", K::MissingArgument, "missing required argument: -l requires a value"},
      {"-l -r", K::MissingArgument, "missing required argument: -l requires a value"},
      {"-r :1 --ssl", K::MissingArgument, "missing required argument: --ssl requires a value"},
      {"--listen --x", K::MissingArgument, "missing required argument: --listen requires a value"},
      {"-s -5", K::MissingArgument, "missing required argument: -s requires a value"},
      {"--auth -99999999999999999999", K::MissingArgument, "missing required argument: --auth requires a value"},
      {"--auth -5x", K::MissingArgument, "missing required argument: --auth requires a value"},
      {"-a -", K::MissingArgument, "missing required argument: -a requires a value"},
      {"-s xx", K::InvalidArgs, "invalid vexo arguments: invalid choice: 'xx' (choose from fa, rr, rc, lc)"},
      {"-s RR", K::InvalidArgs, "invalid vexo arguments: invalid choice: 'RR' (choose from fa, rr, rc, lc)"},
      {"-s u:p@h", K::InvalidArgs, "invalid vexo arguments: invalid choice: '****@h' (choose from fa, rr, rc, lc)"},
      {"--auth x", K::InvalidArgs, "invalid vexo arguments: --auth value 'x' is not a valid integer"},
      {"--auth +-5", K::InvalidArgs, "invalid vexo arguments: --auth value '+-5' is not a valid integer"},
      {"--auth 99999999999999999999", K::InvalidArgs,
       "invalid vexo arguments: --auth value '99999999999999999999' is not a valid integer"},
      // The first error ends the parse.
      {"-s xx -l", K::InvalidArgs, "invalid vexo arguments: invalid choice: 'xx' (choose from fa, rr, rc, lc)"},
      {"--auth <blank>", K::InvalidArgs, "invalid vexo arguments: --auth requires a non-empty numeric value"},
  });
}

// Rows with several faults fix which one is reported: -l before -r, -r before -s, -s before -a,
// and udp-listen before udp-remote. No arguments at all passes, since the need for a listener is
// enforced later by read_translation_inputs. The -a value may have a plus sign but is not trimmed,
// so " 5" fails here although --auth would take it. Block and ssl values go unchecked.
TEST(VexoArgsContract, ChecksInOrder) {
  struct Case {
    Strings args;
    const char* error;
  };
  const std::vector<Case> cases = {
      {{}, "<ok>"},
      {{"-l", "http://:1", "-r", "http://h:2__socks5://h:3", "-s", "fa", "-a", "+10", "-ul", "socks5://:4", "-ur",
        "socks5://h:5", "-b", "not checked", "--ssl", "x"},
       "<ok>"},
      {{"-l", "x"}, "invalid vexo arguments: invalid -l URI: invalid URI: missing scheme in URI: x"},
      {{"-l", "u:p@x"}, "invalid vexo arguments: invalid -l URI: invalid URI: missing scheme in URI: ****@x"},
      {{"-l", "x", "-r", "y", "-s", "round_robin", "-a", "z"},
       "invalid vexo arguments: invalid -l URI: invalid URI: missing scheme in URI: x"},
      {{"-r", "http://h:1__", "-s", "round_robin", "-a", "z"},
       "invalid vexo arguments: invalid -r URI: invalid URI: chain URI has leading or trailing '__' separator: "
       "http://h:1__"},
      {{"-r", "bogus://h:1"}, "invalid vexo arguments: invalid -r URI: unsupported protocol: bogus"},
      {{"-s", "least_connection", "-a", "z"},
       "invalid vexo arguments: invalid choice: 'least_connection' (choose from fa, rr, rc, lc)"},
      {{"-a", "z"}, "invalid vexo arguments: -a value 'z' is not a valid integer"},
      {{"-a", ""}, "invalid vexo arguments: -a value '' is not a valid integer"},
      {{"-a", " 5"}, "invalid vexo arguments: -a value ' 5' is not a valid integer"},
      {{"-ul", "udp", "-ur", "x"}, "invalid vexo arguments: invalid udp-listen URI: invalid URI: missing scheme in URI: udp"},
      {{"-ur", "socks5://h:1", "-ur", "u:p@x"},
       "invalid vexo arguments: invalid udp-remote URI: invalid URI: missing scheme in URI: ****@x"},
  };
  for (const auto& c : cases) {
    // Prints the argument list on failure, as the rows have no name.
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(contract_error(c.args), c.error);
  }
}

// Both views convert the stored strings when called and return a Result, so parsing can succeed
// with text that is not a valid URI. One -r value gives one chain, however many hops it holds.
TEST(VexoArgsViews, ListenerUrisAndRemoteChains) {
  const auto args = parsed({"-l", "http://:1", "-l", "socks5://:2", "-r", "http://h:1__socks5://h:2"});
  const auto listeners = args.listener_uris();
  ASSERT_TRUE(listeners.has_value());
  ASSERT_EQ(listeners->size(), 2u);
  EXPECT_EQ((*listeners)[1].scheme, "socks5");
  const auto chains = args.remote_chains();
  ASSERT_TRUE(chains.has_value());
  ASSERT_EQ(chains->size(), 1u);
  EXPECT_EQ((*chains)[0].hops.size(), 2u);

  const auto bad = parsed({"-l", "http://:1", "-l", "HTTP://:2", "-l", "x"}).listener_uris();
  ASSERT_FALSE(bad.has_value());
  // The second listener is reported, not the later "x", so conversion stops at the first bad
  // entry. Schemes are case-sensitive, and the text lacks the "invalid -l URI" prefix that
  // validate_contract adds.
  EXPECT_EQ(bad.error().to_string(), "unsupported protocol: HTTP");
}

// An unsupported hop produces a note and does not fail the read: both chains are still returned.
// Hops are numbered from 1 within their own chain, so "direct" is hop 2 of the second chain. The
// note quotes the whole chain with user and password masked separately.
TEST(VexoTranslationInputs, ListenersChainsAndChainHopNotes) {
  const auto inputs = read_translation_inputs(
      parsed({"-l", "http://:1", "-r", "ssh://u:p@h:22__http://h:2", "-r", "http://h:1__direct://h:2__redir://h:3"}));
  ASSERT_TRUE(inputs.has_value()) << inputs.error();
  EXPECT_EQ(inputs->listeners.size(), 1u);
  EXPECT_EQ(inputs->chains.size(), 2u);
  EXPECT_EQ(inputs->chain_notes,
            (std::vector<UnsupportedFeature>{
                {"chain hop 1 in 'ssh://****:****@h:22__http://h:2' uses unsupported scheme 'ssh'", "chain-unsupported-hop"},
                {"chain hop 2 in 'http://h:1__direct://h:2__redir://h:3' uses unsupported scheme 'direct'",
                 "chain-unsupported-hop"},
                {"chain hop 3 in 'http://h:1__direct://h:2__redir://h:3' uses unsupported scheme 'redir'",
                 "chain-unsupported-hop"},
            }));

  // UDP listeners alone are enough to listen.
  EXPECT_TRUE(read_translation_inputs(parsed({"-ul", "socks5://:1"})).has_value());
}

TEST(VexoTranslationInputs, Failures) {
  using K = CompatError::Kind;
  // Each non-empty line becomes a single -r value and an empty one means no arguments, so no row
  // here ever has a listener.
  const auto read = [](std::string_view line) {
    Strings words;
    if (!line.empty()) words = {"-r", std::string(line)};
    return read_translation_inputs(parsed(words));
  };
  // The bad chain comes back as InvalidUri with its bare message, not wrapped as InvalidArgs the
  // way validate_contract reports it.
  expect_failures(read, {
      {"", K::InvalidArgs, "invalid vexo arguments: no local listener specified (use -l or positional args)"},
      {"http://h:1", K::InvalidArgs, "invalid vexo arguments: no local listener specified (use -l or positional args)"},
      // A bad chain is reported first.
      {"x", K::InvalidUri, "invalid URI: missing scheme in URI: x"},
  });
}

}  // namespace
}  // namespace oxbrow::vexo
