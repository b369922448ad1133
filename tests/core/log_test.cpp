#include "core/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "core/log/span_executor.hpp"
#include "core/secret_string.hpp"

namespace oxbrow::core::log {
namespace {

struct FilterCase {
  std::string_view filter;
  std::string_view target;
  Level expected;
};

TEST(LogFilter, LevelForTargetTable) {
  const FilterCase cases[] = {
      {"info", "oxbrow_core::relay", Level::info},
      {"INFO", "anything", Level::info},
      {"info,oxbrow_core::relay=debug", "oxbrow_core::relay", Level::debug},
      {"info,oxbrow_core::relay=debug", "oxbrow_core::relay::splice", Level::debug},
      {"info,oxbrow_core::relay=debug", "oxbrow_core::dial", Level::info},
      {"oxbrow_core=warn,oxbrow_core::relay=trace", "oxbrow_core::relay", Level::trace},
      {"oxbrow_core::relay=trace,oxbrow_core=warn", "oxbrow_core::dial", Level::warn},
      {"oxbrow_core=debug", "oxbrow_server::accept", Level::off},
      {"oxbrow_server", "oxbrow_server::accept", Level::trace},
      {"off", "oxbrow_core", Level::off},
      {"debug,oxbrow_core=off", "oxbrow_core::relay", Level::off},
      {"warn,info", "x", Level::info},
      {"", "x", Level::error},
      {" info , oxbrow_core = debug ,", "oxbrow_core", Level::debug},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.filter);
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(filter->level_for(c.target), c.expected) << c.filter << " / " << c.target;
  }
}

TEST(LogFilter, InvalidDirectivesAreRejected) {
  const std::string_view invalid[] = {
      "oxbrow_core=loud", "=info", "oxbrow_core=info=debug", "conn[id]=debug",
      "oxbrow core=info", "info,oxbrow_core=verbose",
  };
  for (auto text : invalid) {
    auto filter = Filter::parse(text);
    ASSERT_FALSE(filter) << text;
    EXPECT_FALSE(filter.error().message.empty());
  }
  auto bad = Filter::parse("info,oxbrow_core=loud");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().directive, "oxbrow_core=loud");
}

TEST(LogFilter, LenientParseSkipsAndReportsBadPieces) {
  auto lenient = Filter::parse_lenient("debug,,oxbrow_core=loud,oxbrow_server=warn");
  ASSERT_EQ(lenient.ignored.size(), 1u);
  EXPECT_EQ(lenient.ignored[0].directive, "oxbrow_core=loud");
  EXPECT_EQ(lenient.filter.level_for("oxbrow_server::accept"), Level::warn);
  EXPECT_EQ(lenient.filter.level_for("oxbrow_core::relay"), Level::debug);
  EXPECT_EQ(lenient.filter.to_string(), "debug,oxbrow_server=warn");
}

TEST(LogFilter, FromEnvUsesOnlyAFullyValidFilter) {
  const char* var = "OXBROW_LOG_TEST_FILTER";
  ::unsetenv(var);
  EXPECT_FALSE(Filter::from_env(var));
  ::setenv(var, "info,oxbrow_core=debug", 1);
  auto f = Filter::from_env(var);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("oxbrow_core"), Level::debug);
  ::setenv(var, "info,oxbrow_core=loud", 1);
  EXPECT_FALSE(Filter::from_env(var));
  ::setenv(var, "info\xff", 1);
  EXPECT_FALSE(Filter::from_env(var));
  ::unsetenv(var);
}

TEST(LogLevel, NamesRoundTrip) {
  for (Level l : {Level::off, Level::error, Level::warn, Level::info, Level::debug, Level::trace}) {
    EXPECT_EQ(parse_level(level_name(l)), l);
    EXPECT_EQ(parse_level(level_label(l)), l);
  }
  EXPECT_FALSE(parse_level("information"));
  EXPECT_EQ(parse_format("json"), Format::json);
  EXPECT_FALSE(parse_format("JSON"));
}

int evaluations = 0;
int counted(int v) {
  ++evaluations;
  return v;
}

TEST(LogCapture, DisabledEventsEvaluateNothing) {
  ScopedCapture capture(*Filter::parse("oxbrow_core::relay=info"));
  evaluations = 0;
  for (int i = 0; i < 3; ++i) {
    OXBROW_DEBUG("oxbrow_core::relay", "hidden", {"n", counted(i)});
    OXBROW_INFO("oxbrow_server::accept", "hidden", {"n", counted(i)});
    auto span = OXBROW_SPAN(Level::info, "oxbrow_server::accept", "conn", {"id", counted(i)});
    EXPECT_FALSE(span.enabled());
  }
  EXPECT_EQ(evaluations, 0);
  OXBROW_INFO("oxbrow_core::relay", "shown", {"n", counted(7)});
  EXPECT_EQ(evaluations, 1);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("n"), "7");
  EXPECT_EQ(events[0].level, Level::info);
  EXPECT_EQ(events[0].target, "oxbrow_core::relay");
}

TEST(LogCapture, CallSitesFollowAFilterChange) {
  auto emit = [] { OXBROW_DEBUG("oxbrow_core::relay", "toggled"); };
  {
    ScopedCapture capture(*Filter::parse("info"));
    emit();
    EXPECT_TRUE(capture.events().empty());
  }
  {
    ScopedCapture capture(*Filter::parse("oxbrow_core=debug"));
    emit();
    EXPECT_EQ(capture.events().size(), 1u);
  }
}

TEST(LogFormat, TextLine) {
  ScopedCapture capture;
  {
    auto conn = OXBROW_SPAN(Level::info, "oxbrow_runtime::supervisor", "conn", {"id", 7u},
                            {"peer", "127.0.0.1:5000"});
    auto guard = conn.enter();
    OXBROW_WARN("oxbrow_runtime::supervisor", "upstream failed\nforged line",
                {"route", "direct"}, {"reason", "connection refused"}, {"bytes", -3},
                {"ok", false});
  }
  OXBROW_INFO("oxbrow_core::relay", "done");
  auto lines = capture.text_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            " WARN conn{id=7 peer=127.0.0.1:5000}: oxbrow_runtime::supervisor: upstream "
            "failed\\nforged line route=direct reason=\"connection refused\" bytes=-3 ok=false");
  EXPECT_EQ(lines[1], " INFO oxbrow_core::relay: done");
}

TEST(LogFormat, JsonLine) {
  ScopedCapture capture;
  {
    auto outer = OXBROW_SPAN(Level::info, "oxbrow_runtime::supervisor", "conn", {"id", 7u});
    auto g1 = outer.enter();
    auto inner = OXBROW_SPAN(Level::info, "oxbrow_server::accept", "handshake", {"protocol", "socks5"});
    auto g2 = inner.enter();
    OXBROW_ERROR("oxbrow_server::accept", "bad \"greeting\"", {"len", 3}, {"ratio", 0.5});
  }
  auto lines = capture.json_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"level":"ERROR","fields":{"message":"bad \"greeting\"","len":3,"ratio":0.5},)"
            R"("target":"oxbrow_server::accept","span":{"name":"handshake","protocol":"socks5"},)"
            R"("spans":[{"name":"conn","id":7},{"name":"handshake","protocol":"socks5"}]})");
  auto events = capture.events();
  EXPECT_EQ(events[0].span_field("conn", "id"), "7");
  EXPECT_EQ(events[0].span_field("handshake", "protocol"), "socks5");
}

TEST(LogFormat, SecretsAreNeverShown) {
  ScopedCapture capture;
  const SecretString password("hunter2");
  OXBROW_INFO("oxbrow_core::dial", fmt::format("auth with {}", password), {"password", password});
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, " INFO oxbrow_core::dial: auth with **** password=****");
  EXPECT_EQ(events[0].json.find("hunter2"), std::string::npos);
  EXPECT_NE(events[0].json.find(R"("password":"****")"), std::string::npos);
}

struct Endpoint {
  int port;
  friend std::ostream& operator<<(std::ostream& os, const Endpoint& e) { return os << "[::1]:" << e.port; }
};

TEST(LogFormat, FieldValuesOfEveryKind) {
  ScopedCapture capture;
  const std::string owned = "owned text";
  OXBROW_INFO("t", "kinds", {"u8", std::uint8_t{200}}, {"i64", std::int64_t{-5}}, {"d", 1.25},
              {"b", true}, {"c", 'x'}, {"s", owned}, {"ep", Endpoint{8080}},
              {"empty", std::string_view{}});
  auto lines = capture.text_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            " INFO t: kinds u8=200 i64=-5 d=1.25 b=true c=x s=\"owned text\" ep=[::1]:8080 empty=\"\"");
}

TEST(LogCapture, SpansAreRecordedWhenOpenedEvenIfNeverEntered) {
  ScopedCapture capture(*Filter::parse("info"));
  {
    auto loop = OXBROW_SPAN(Level::info, "oxbrow_runtime::supervisor", "unix_accept_loop",
                            {"listener", "l1"}, {"socket_path", "/tmp/s"});
    auto hidden = OXBROW_SPAN(Level::debug, "oxbrow_runtime::supervisor", "hidden");
    OXBROW_INFO("oxbrow_runtime::supervisor", "accepted");
  }
  auto spans = capture.spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "unix_accept_loop");
  EXPECT_EQ(spans[0].field("socket_path"), "/tmp/s");
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].spans.empty()) << "a span that is not entered records nothing inside it";
}

TEST(LogCapture, NestedCaptureHandsBackToTheOuterOne) {
  ScopedCapture outer;
  {
    ScopedCapture inner;
    OXBROW_INFO("t", "inner");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  OXBROW_INFO("t", "outer");
  auto events = outer.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "outer");
}

TEST(LogFormat, SpanGuardRestoresTheOuterSpan) {
  ScopedCapture capture;
  auto conn = OXBROW_SPAN(Level::info, "t", "conn", {"id", 1});
  {
    auto g = conn.enter();
    {
      auto g2 = OXBROW_SPAN(Level::info, "t", "inner").enter();
      OXBROW_INFO("t", "in inner");
    }
    OXBROW_INFO("t", "in conn");
  }
  OXBROW_INFO("t", "outside");
  auto lines = capture.text_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], " INFO conn{id=1}:inner: t: in inner");
  EXPECT_EQ(lines[1], " INFO conn{id=1}: t: in conn");
  EXPECT_EQ(lines[2], " INFO t: outside");
}

TEST(LogInit, FirstSubscriberStays) {
  auto first = std::make_shared<CaptureSink>(*Filter::parse("oxbrow_init_test=info"));
  auto second = std::make_shared<CaptureSink>(*Filter::parse("trace"));
  const bool installed_first = try_init(first);
  EXPECT_TRUE(initialized());
  EXPECT_FALSE(try_init(second));
  EXPECT_FALSE(try_init(Filter::at_level(Level::trace), OutputOptions{}));
  OXBROW_INFO("oxbrow_init_test", "hello");
  EXPECT_TRUE(second->events().empty());
  if (installed_first) {
    EXPECT_EQ(first->events().size(), 1u);
    EXPECT_TRUE(enabled(Level::info, "oxbrow_init_test::x"));
    EXPECT_FALSE(enabled(Level::debug, "oxbrow_init_test::x"));
  }
}

TEST(LogDynamic, RuntimeTargets) {
  ScopedCapture capture(*Filter::parse("warn,oxbrow_core=debug"));
  const std::string target = "oxbrow_core::relay";
  EXPECT_TRUE(enabled(Level::debug, target));
  EXPECT_FALSE(enabled(Level::info, "oxbrow_server"));
  EXPECT_FALSE(enabled(Level::trace, target));
  log(Level::debug, target, "dynamic", {{"k", "v"}});
  log(Level::info, "oxbrow_server", "hidden");
  auto lines = capture.text_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "DEBUG oxbrow_core::relay: dynamic k=v");
}

TEST(LogOutput, FmtSubscriberWritesTimestampedLines) {
  const Field fields[] = {{"id", 1}, {"peer", "127.0.0.1:9"}};
  const Event event{Level::warn, "oxbrow_core::relay", "hello", fields, nullptr};

  auto json = make_fmt_subscriber(Filter::at_level(Level::info),
                                  OutputOptions{Format::json, Stream::stderr_stream, false, true});
  EXPECT_EQ(json->level_for("x"), Level::info);
  testing::internal::CaptureStderr();
  json->on_event(event);
  const std::string json_out = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(json_out.empty());
  EXPECT_EQ(json_out.back(), '\n');
  auto parsed = nlohmann::json::parse(json_out);
  EXPECT_EQ(parsed["level"], "WARN");
  EXPECT_EQ(parsed["target"], "oxbrow_core::relay");
  EXPECT_EQ(parsed["fields"]["message"], "hello");
  EXPECT_EQ(parsed["fields"]["id"], 1);
  EXPECT_TRUE(testing::Matches(testing::MatchesRegex(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z"))(
      parsed["timestamp"].get<std::string>()));

  auto text = make_fmt_subscriber(Filter::at_level(Level::info),
                                  OutputOptions{Format::text, Stream::stdout_stream, true, false});
  testing::internal::CaptureStdout();
  text->on_event(event);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " \x1b[33mWARN\x1b[0m oxbrow_core::relay: hello id=1 peer=127.0.0.1:9\n");
}

TEST(LogOutput, NoColorTurnsColourOff) {
  ::setenv("NO_COLOR", "1", 1);
  EXPECT_FALSE(colour_allowed_by_env());
  ::setenv("NO_COLOR", "", 1);
  EXPECT_TRUE(colour_allowed_by_env());
  ::unsetenv("NO_COLOR");
  EXPECT_TRUE(colour_allowed_by_env());
}

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> hop_around(int task, asio::thread_pool& elsewhere) {
  for (int step = 0; step < 5; ++step) {
    OXBROW_INFO("t", "step", {"task", task}, {"step", step});
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    co_await timer.async_wait(asio::use_awaitable);
    // Resume on another pool, then come back through the span executor.
    co_await asio::post(elsewhere.get_executor(), asio::use_awaitable);
    OXBROW_INFO("t", "step", {"task", task}, {"step", step});
  }
}

TEST(LogSpanCoroutine, SpanFollowsEachTaskAcrossThreads) {
  ScopedCapture capture;
  asio::thread_pool pool(4);
  asio::thread_pool elsewhere(2);
  constexpr int kTasks = 8;
  std::vector<std::future<void>> done;
  for (int task = 0; task < kTasks; ++task) {
    auto span = OXBROW_SPAN(Level::info, "t", "conn", {"id", task});
    if (task % 2 == 0) {
      done.push_back(asio::co_spawn(span_executor(pool.get_executor(), span),
                                    hop_around(task, elsewhere), asio::use_future));
    } else {
      done.push_back(asio::co_spawn(span_executor(asio::make_strand(pool), span),
                                    hop_around(task, elsewhere), asio::use_future));
    }
  }
  for (auto& f : done) f.get();
  // A pool thread can still be inside its post to the other pool, past the point where the task
  // it resumed has finished: each pool is let go only once its threads are done.
  pool.join();
  elsewhere.join();
  OXBROW_INFO("t", "after");
  auto events = capture.events();
  ASSERT_EQ(events.size(), kTasks * 10u + 1);
  for (const auto& e : events) {
    if (e.message == "after") {
      EXPECT_TRUE(e.spans.empty());
      continue;
    }
    ASSERT_EQ(e.spans.size(), 1u) << e.text;
    EXPECT_EQ(e.span_field("conn", "id"), e.field("task")) << e.text;
  }
}

asio::awaitable<void> handshake_step() {
  OXBROW_INFO("t", "inside");
  auto nested = OXBROW_SPAN(Level::info, "t", "nested", {"n", 1});
  co_await in_span(nested, []() -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    OXBROW_INFO("t", "deepest");
  }());
  OXBROW_INFO("t", "inside again");
}

asio::awaitable<int> connection(int id) {
  OXBROW_INFO("t", "before");
  auto conn = OXBROW_SPAN(Level::info, "t", "conn", {"id", id});
  co_await in_span(conn, handshake_step());
  OXBROW_INFO("t", "after");
  co_return id * 2;
}

TEST(LogSpanCoroutine, InSpanNestsAndEnds) {
  ScopedCapture capture;
  asio::io_context io;
  auto result = asio::co_spawn(io, connection(3), asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 6);
  auto lines = capture.text_lines();
  const std::vector<std::string> expected = {
      " INFO t: before",
      " INFO conn{id=3}: t: inside",
      " INFO conn{id=3}:nested{n=1}: t: deepest",
      " INFO conn{id=3}: t: inside again",
      " INFO t: after",
  };
  EXPECT_EQ(lines, expected);
}

TEST(LogSpanCoroutine, InSpanForwardsCancellationAndExceptions) {
  using namespace asio::experimental::awaitable_operators;
  ScopedCapture capture;
  asio::io_context io;
  auto span = OXBROW_SPAN(Level::info, "t", "conn", {"id", 1});
  auto forever = []() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
  };
  auto soon = []() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    co_await timer.async_wait(asio::use_awaitable);
  };
  const auto start = std::chrono::steady_clock::now();
  auto race = [&]() -> asio::awaitable<std::size_t> {
    auto winner = co_await (in_span(span, forever()) || soon());
    co_return winner.index();
  };
  auto raced = asio::co_spawn(io, race(), asio::use_future);
  auto thrown = asio::co_spawn(io, in_span(span, []() -> asio::awaitable<void> {
                                 throw std::runtime_error("boom");
                                 co_return;
                               }()),
                               asio::use_future);
  io.run();
  EXPECT_EQ(raced.get(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THROW(thrown.get(), std::runtime_error);
}

}  // namespace
}  // namespace oxbrow::core::log
