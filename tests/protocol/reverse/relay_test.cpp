// The tunnel relay on in-memory streams and a manual clock: each direction half-closes its
// destination when it ends and the other goes on; the idle limit ends a silent direction even
// while the other is busy; a failure cuts both streams abortively; chunks go out whole.

#include "protocol/reverse/relay.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/duplex_stream.hpp"
#include "core/forwarding_stream.hpp"

namespace oxbrow::protocol::reverse {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

// What a peer has read so far, and whether and how its stream has ended.
struct Received {
  std::string bytes;
  bool ended = false;
  boost::system::error_code end;
};

// The relay between the streams `first` and `second`, whose far ends the test holds as the two
// peers, run on the test's thread against a manual clock.
struct Rig {
  net::io_context io;
  core::ManualClock clock;
  core::DuplexPair first = core::make_duplex_pair(io.get_executor());
  core::DuplexPair second = core::make_duplex_pair(io.get_executor());
  Received at_first;   // what the first stream's peer reads
  Received at_second;  // what the second stream's peer reads
  std::optional<TunnelTraffic> done;
  net::cancellation_signal cancel;
  bool stopped = false;  // the relay was cancelled, and ended so

  // Ends whatever still runs, so that nothing outlives the streams it uses.
  ~Rig() {
    first.second.close();
    second.second.close();
    settle();
  }

  // `wrap_first` and `wrap_second` may put a decorator on the relay's side of each stream.
  template <class WrapFirst, class WrapSecond>
  void start(IdleLimit idle, WrapFirst wrap_first, WrapSecond wrap_second) {
    net::co_spawn(io, read_all(first.second, at_first), net::detached);
    net::co_spawn(io, read_all(second.second, at_second), net::detached);
    net::co_spawn(io, relay_bidirectional(wrap_first(std::move(first.first)), wrap_second(std::move(second.first)), idle,
                                          clock),
                  net::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e, TunnelTraffic traffic) {
                    if (e && !stopped) std::rethrow_exception(e);
                    if (!e) done = traffic;
                  }));
    settle();
  }
  void start(IdleLimit idle) {
    const auto same = [](core::BoxedStream s) { return s; };
    start(idle, same, same);
  }

  void send(core::BoxedStream& peer, std::string text) {
    auto bytes = std::make_shared<std::string>(std::move(text));
    net::co_spawn(io, [&peer, bytes]() -> net::awaitable<void> {
      co_await net::async_write(peer, net::buffer(*bytes), net::as_tuple(net::use_awaitable));
    }, net::detached);
    settle();
  }
  void end_sending(core::BoxedStream& peer) {
    peer.async_shutdown([](boost::system::error_code) {});
    settle();
  }
  // Cancels the relay, as a stop of the service does.
  void stop() {
    stopped = true;
    cancel.emit(net::cancellation_type::terminal);
    settle();
  }
  void advance(core::Clock::duration d) {
    clock.advance(d);
    settle();
  }
  // In-memory streams and the manual clock only post work: nothing waits on real time.
  void settle() {
    io.restart();
    while (io.poll() != 0) {
    }
  }

 private:
  static net::awaitable<void> read_all(core::BoxedStream& peer, Received& into) {
    std::array<char, 4096> buffer{};
    for (;;) {
      auto [ec, n] = co_await peer.async_read_some(net::buffer(buffer), net::as_tuple(net::use_awaitable));
      into.bytes.append(buffer.data(), n);
      if (ec) {
        into.end = ec;
        break;
      }
    }
    into.ended = true;
  }
};

TEST(TunnelRelay, EachPeersHalfCloseEndsOnlyItsOwnDirection) {
  for (const bool first_closes : {true, false}) {
    SCOPED_TRACE(first_closes ? "the first peer ends first" : "the second peer ends first");
    Rig rig;
    rig.start(std::nullopt);
    core::BoxedStream& closer = first_closes ? rig.first.second : rig.second.second;
    core::BoxedStream& other = first_closes ? rig.second.second : rig.first.second;
    Received& at_closer = first_closes ? rig.at_first : rig.at_second;
    Received& at_other = first_closes ? rig.at_second : rig.at_first;

    rig.send(closer, "request");
    rig.end_sending(closer);
    EXPECT_EQ(at_other.bytes, "request");
    EXPECT_TRUE(at_other.ended) << "the half-close reaches the other peer at once";
    EXPECT_FALSE(rig.done);

    rig.send(other, "reply one,");
    EXPECT_EQ(at_closer.bytes, "reply one,") << "a peer that ended its side still receives";
    rig.send(other, "reply two");
    rig.end_sending(other);
    EXPECT_EQ(at_closer.bytes, "reply one,reply two");
    EXPECT_TRUE(at_closer.ended);
    ASSERT_TRUE(rig.done);
    const std::uint64_t from_closer = 7, from_other = 19;
    EXPECT_EQ(rig.done->from_first, first_closes ? from_closer : from_other);
    EXPECT_EQ(rig.done->from_second, first_closes ? from_other : from_closer);
    EXPECT_FALSE(rig.done->first_went_idle);
    EXPECT_EQ(rig.done->second_ended_first, !first_closes);
  }
}

TEST(TunnelRelay, WithoutAnIdleLimitSilentPeersKeepTheRelayOpen) {
  Rig rig;
  rig.start(std::nullopt);
  rig.advance(24h);
  EXPECT_EQ(rig.clock.sleepers(), 0u);
  EXPECT_FALSE(rig.at_first.ended);
  EXPECT_FALSE(rig.at_second.ended);
  EXPECT_FALSE(rig.done);
  rig.send(rig.first.second, "still there");
  EXPECT_EQ(rig.at_second.bytes, "still there");
}

// Each read has its own deadline: the silent direction ends at the limit and half-closes its
// destination while the busy one goes on, and that one ends a limit after its last bytes.
TEST(TunnelRelay, TheIdleLimitEndsASilentDirectionWhileTheOtherIsBusy) {
  Rig rig;
  rig.start(10s);
  rig.advance(6s);
  rig.send(rig.first.second, "a");
  rig.advance(3900ms);
  EXPECT_FALSE(rig.at_first.ended);
  rig.advance(100ms);
  EXPECT_TRUE(rig.at_first.ended) << "the second stream's direction ends at the limit";
  EXPECT_FALSE(rig.at_second.ended);

  rig.send(rig.first.second, "b");
  rig.advance(9s);
  rig.send(rig.first.second, "c");
  EXPECT_EQ(rig.at_second.bytes, "abc");
  rig.advance(9999ms);
  EXPECT_FALSE(rig.done);
  rig.advance(1ms);
  EXPECT_TRUE(rig.at_second.ended);
  ASSERT_TRUE(rig.done);
  EXPECT_TRUE(rig.done->first_went_idle);
  EXPECT_EQ(rig.done->from_first, 3u);
  EXPECT_EQ(rig.done->from_second, 0u);
}

// A write half that accepts nothing.
class AcceptsNothing final : public core::ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  void async_write_some(const core::ConstBufferList&, core::IoHandler handler) override {
    net::post(get_executor(), net::append(std::move(handler), boost::system::error_code{}, std::size_t{0}));
  }
};

// A read half that fails.
class FailsToRead final : public core::ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  void async_read_some(const core::MutableBufferList&, core::IoHandler handler) override {
    net::post(get_executor(),
              net::append(std::move(handler), make_error_code(net::error::connection_reset), std::size_t{0}));
  }
};

template <class Decorator>
core::BoxedStream decorated(core::BoxedStream stream) {
  return core::BoxedStream(std::make_unique<Decorator>(std::move(stream)));
}

// A direction that breaks cuts both streams, so that neither peer takes a transfer cut short for a
// whole one: each reads a reset, not an end of stream, and the relay completes.
TEST(TunnelRelay, AFailureCutsBothStreamsAbortivelyAndTheRelayStillCompletes) {
  struct Case {
    const char* name;
    bool zero_writes_to_second;  // else the first stream's reads fail
  };
  for (const Case c : {Case{"the second stream accepts 0 bytes", true}, Case{"reading the first stream fails", false}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const auto same = [](core::BoxedStream s) { return s; };
    if (c.zero_writes_to_second) {
      rig.start(std::nullopt, same, decorated<AcceptsNothing>);
      rig.send(rig.first.second, "lost");
    } else {
      rig.start(std::nullopt, decorated<FailsToRead>, same);
    }
    EXPECT_TRUE(rig.at_second.ended);
    EXPECT_EQ(rig.at_second.end, net::error::connection_reset) << rig.at_second.end.message();
    EXPECT_EQ(rig.at_second.bytes, "");
    EXPECT_TRUE(rig.at_first.ended);
    EXPECT_EQ(rig.at_first.end, net::error::connection_reset) << rig.at_first.end.message();
    ASSERT_TRUE(rig.done);
    EXPECT_EQ(rig.done->from_first, 0u);
    EXPECT_EQ(rig.done->from_second, 0u);
  }
}

// A direction that breaks after the other has had its source's end cuts only its own
// destination: the side the other direction delivered to got all of it and ends cleanly.
TEST(TunnelRelay, AFailureAfterTheOtherDirectionEndedCutsOnlyItsDestination) {
  // Notes whether the stream it decorates was cut (an in-memory peer reads a cut that comes
  // after its end of stream as nothing more).
  class NotesAbort final : public core::ForwardingStream {
   public:
    NotesAbort(core::BoxedStream inner, bool& aborted) : ForwardingStream(std::move(inner)), aborted_(aborted) {}
    void abort() noexcept override {
      aborted_ = true;
      ForwardingStream::abort();
    }

   private:
    bool& aborted_;
  };
  Rig rig;
  bool first_aborted = false;
  rig.start(
      std::nullopt,
      [&](core::BoxedStream s) { return core::BoxedStream(std::make_unique<NotesAbort>(std::move(s), first_aborted)); },
      decorated<AcceptsNothing>);
  rig.send(rig.second.second, "whole answer");
  rig.end_sending(rig.second.second);
  EXPECT_TRUE(rig.at_first.ended);
  rig.send(rig.first.second, "lost");
  EXPECT_EQ(rig.at_first.bytes, "whole answer");
  EXPECT_EQ(rig.at_first.end, net::error::eof) << rig.at_first.end.message();
  EXPECT_FALSE(first_aborted);
  EXPECT_TRUE(rig.at_second.ended);
  EXPECT_EQ(rig.at_second.end, net::error::connection_reset) << rig.at_second.end.message();
  ASSERT_TRUE(rig.done);
  EXPECT_EQ(rig.done->from_second, 12u);
}

// A relay cancelled mid-transfer (the service stops) cuts what it carried: the peer whose data
// was still coming reads a reset, not an end of stream, even after the other direction ended
// cleanly.
TEST(TunnelRelay, ACancelledRelayCutsBothStreamsAbortively) {
  Rig rig;
  rig.start(std::nullopt);
  rig.send(rig.first.second, "request");
  rig.end_sending(rig.first.second);
  rig.send(rig.second.second, "first part of the reply");
  rig.stop();
  EXPECT_EQ(rig.at_second.bytes, "request");
  EXPECT_EQ(rig.at_first.bytes, "first part of the reply");
  EXPECT_TRUE(rig.at_first.ended);
  EXPECT_EQ(rig.at_first.end, net::error::connection_reset) << rig.at_first.end.message();
  EXPECT_FALSE(rig.done);
}

// What the relay asked of the streams, in order: each read with the room it offered and what it
// got, each write with what it was given and what it took.
struct Step {
  char kind;  // 'r' or 'w'
  std::size_t offered, done;
  friend bool operator==(const Step&, const Step&) = default;
};

// Records the reads of the stream it decorates.
class RecordsReads final : public core::ForwardingStream {
 public:
  RecordsReads(core::BoxedStream inner, std::vector<Step>& steps) : ForwardingStream(std::move(inner)), steps_(steps) {}
  void async_read_some(const core::MutableBufferList& buffers, core::IoHandler handler) override {
    const std::size_t offered = buffers.total_size();
    ForwardingStream::async_read_some(
        buffers, [this, offered, handler = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
          steps_.push_back({'r', offered, n});
          std::move(handler)(ec, n);
        });
  }

 private:
  std::vector<Step>& steps_;
};

// Takes at most 1000 bytes per write and records each write.
class WritesSlowly final : public core::ForwardingStream {
 public:
  WritesSlowly(core::BoxedStream inner, std::vector<Step>& steps) : ForwardingStream(std::move(inner)), steps_(steps) {}
  void async_write_some(const core::ConstBufferList& buffers, core::IoHandler handler) override {
    const std::size_t offered = buffers.total_size();
    const auto first = buffers.first_non_empty();
    ForwardingStream::async_write_some(
        core::ConstBufferList(net::buffer(first.data(), std::min<std::size_t>(first.size(), 1000))),
        [this, offered, handler = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
          steps_.push_back({'w', offered, n});
          std::move(handler)(ec, n);
        });
  }

 private:
  std::vector<Step>& steps_;
};

TEST(TunnelRelay, WritesEachChunkWholeBeforeItReadsAgain) {
  Rig rig;
  std::vector<Step> steps;
  rig.start(
      std::nullopt, [&](core::BoxedStream s) { return core::BoxedStream(std::make_unique<RecordsReads>(std::move(s), steps)); },
      [&](core::BoxedStream s) { return core::BoxedStream(std::make_unique<WritesSlowly>(std::move(s), steps)); });
  std::string bulk(kTunnelBufferSize + 1808, '\0');
  for (std::size_t i = 0; i < bulk.size(); ++i) bulk[i] = static_cast<char>('a' + i % 26);
  rig.send(rig.first.second, bulk);
  rig.end_sending(rig.first.second);
  EXPECT_EQ(rig.at_second.bytes, bulk);
  ASSERT_FALSE(steps.empty());
  // Every read offers the whole 8 KiB buffer; the writes that follow it carry exactly what it
  // read before the next read starts.
  std::size_t unwritten = 0;
  for (const Step& step : steps) {
    if (step.kind == 'r') {
      EXPECT_EQ(step.offered, kTunnelBufferSize);
      EXPECT_EQ(unwritten, 0u) << "a read started before the previous chunk was written";
      unwritten = step.done;
    } else {
      EXPECT_EQ(step.offered, unwritten);
      unwritten -= step.done;
    }
  }
  EXPECT_EQ(steps.front(), (Step{'r', kTunnelBufferSize, kTunnelBufferSize}));
  EXPECT_EQ(steps.back(), (Step{'r', kTunnelBufferSize, 0}));
}

}  // namespace
}  // namespace oxbrow::protocol::reverse
