#include "protocol/shadowsocks/stream.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <openssl/rand.h>

#include "core/buffer_pool.hpp"
#include "protocol/shadowsocks/stream_error.hpp"

namespace oxbrow::protocol::shadowsocks {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// The largest unit a direction opens: a full payload block.
constexpr std::size_t kUnitCapacity = MAX_CHUNK_PAYLOAD + TAG_LEN;
// The payload of a full chunk written: OpenSSL's ChaCha20-Poly1305 keeps to its vector path only
// over whole 128-byte blocks, where a payload of 0x3FFF bytes costs a third more than one of
// 16,256. The AES-GCM methods cost the same either way.
constexpr std::size_t kWritePayload = MAX_CHUNK_PAYLOAD / 128 * 128;
// What the relay hands a stream at first, and what it moves once the bytes come in bulk. On
// loopback the socket calls, the wake-ups of the peer and the receiving socket's processing cost
// more than the sealing: 32 full chunks per call carry about 40 % more than 256 KiB did. A whole
// number of full chunks, so a full batch is sealed without a short chunk at its end and the
// reading side opens it into a buffer of the same size.
constexpr std::size_t kFirstBatch = 64 * 1024;
constexpr std::size_t kBulkBatch = 32 * kWritePayload;
constexpr std::size_t kWriteChunkCapacity = kWritePayload + CHUNK_OVERHEAD;
// A batch of the relay goes out in one write: its full chunks and the rest.
constexpr std::size_t chunks_for(std::size_t batch) { return (batch + kWritePayload - 1) / kWritePayload; }
constexpr std::size_t kMaxWriteChunks = chunks_for(kBulkBatch);
constexpr std::size_t pending_capacity(std::size_t chunks) { return MAX_SALT_LEN + chunks * kWriteChunkCapacity; }
// A batch of ciphertext and one more unit: a partial unit left at the end is moved to the front
// only when what follows it cannot take another whole unit.
constexpr std::size_t input_capacity(std::size_t batch) { return batch + kUnitCapacity; }
// What `plaintext` bytes take on the wire as full chunks and a short one.
constexpr std::size_t wire_size(std::size_t plaintext) { return plaintext + chunks_for(plaintext) * CHUNK_OVERHEAD; }

}  // namespace

Nonce NonceCounter::bytes() const noexcept {
  Nonce nonce{};
  for (std::size_t i = 0; i < sizeof(value_); ++i) nonce[i] = static_cast<uint8_t>(value_ >> (8 * i));
  return nonce;
}

bool NonceCounter::advance() noexcept {
  if (value_ == std::numeric_limits<uint64_t>::max()) return false;
  ++value_;
  return true;
}

ShadowsocksStream::ShadowsocksStream(core::BoxedStream inner, ShadowsocksMethod method, KeyBytes master_key)
    : ForwardingStream(std::move(inner)), method_(method), master_key_(std::move(master_key)) {}

core::BoxedStream ShadowsocksStream::server_side(core::BoxedStream inner, ShadowsocksMethod method,
                                                 std::span<const uint8_t> password, AeadCipher read_cipher,
                                                 std::vector<uint8_t> first_payload, std::size_t data_offset,
                                                 StreamLevels levels) {
  auto stream = std::make_unique<ShadowsocksStream>(std::move(inner), method, derive_master_key(password));
  stream->levels_ = std::move(levels);
  stream->read_cipher_.emplace(std::move(read_cipher));
  stream->read_nonce_ = NonceCounter(2);
  stream->read_state_ = ReadState::Length;
  stream->need_salt_ = true;
  // Only the client's first data is kept, as leftover of a buffer of its own size.
  const std::size_t at = std::min(data_offset, first_payload.size());
  stream->leftover_len_ = first_payload.size() - at;
  if (stream->leftover_len_ != 0) {
    stream->input_ = std::make_unique_for_overwrite<uint8_t[]>(stream->leftover_len_);
    stream->input_capacity_ = stream->leftover_len_;
    std::memcpy(stream->input_.get(), first_payload.data() + at, stream->leftover_len_);
  }
  return core::BoxedStream(std::move(stream));
}

core::BoxedStream ShadowsocksStream::client_side(core::BoxedStream inner, ShadowsocksMethod method,
                                                 KeyBytes master_key, AeadCipher write_cipher, StreamLevels levels) {
  auto stream = std::make_unique<ShadowsocksStream>(std::move(inner), method, std::move(master_key));
  stream->levels_ = std::move(levels);
  stream->write_cipher_.emplace(std::move(write_cipher));
  stream->write_nonce_ = NonceCounter(2);
  return core::BoxedStream(std::move(stream));
}

std::size_t ShadowsocksStream::take_leftover(net::mutable_buffer out) noexcept {
  const std::size_t n = std::min(out.size(), leftover_len_);
  std::memcpy(out.data(), input_.get() + leftover_at_, n);
  leftover_at_ += n;
  leftover_len_ -= n;
  return n;
}

std::size_t ShadowsocksStream::bulk_buffer_size() const noexcept { return kBulkBatch; }

net::mutable_buffer ShadowsocksStream::input_space(std::size_t wanted) {
  const std::size_t batch = std::min(std::max(wanted, kFirstBatch), kBulkBatch);
  const std::size_t held = input_end_ - input_begin_;
  // Taken when bytes come, and grown when the caller's buffer outgrows it; no leftover is held
  // here, only the unopened bytes move.
  if (input_capacity_ < input_capacity(batch)) {
    auto grown = core::BufferPool::this_thread().take(input_capacity(batch));
    if (held != 0) std::memcpy(grown.get(), input_.get() + input_begin_, held);
    core::BufferPool::this_thread().give_back(std::exchange(input_, std::move(grown)), input_capacity_);
    input_capacity_ = input_capacity(batch);
    input_begin_ = 0;
    input_end_ = held;
  } else if (held == 0) {
    input_begin_ = input_end_ = 0;
  } else if (input_capacity_ - input_end_ < kUnitCapacity) {
    std::memmove(input_.get(), input_.get() + input_begin_, held);
    input_begin_ = 0;
    input_end_ = held;
  }
  // No more than the caller's buffer takes opened: a batch of full chunks is read and opened
  // whole, and nothing of the next one is left over to be moved. `held` is less than one unit.
  const std::size_t salt = read_state_ == ReadState::Salt ? salt_len(method_) : 0;
  const std::size_t cap = salt + wire_size(batch) - held;
  return net::buffer(input_.get() + input_end_, std::min(cap, input_capacity_ - input_end_));
}

bool ShadowsocksStream::unit_in_hand() const noexcept {
  const std::size_t held = input_end_ - input_begin_;
  switch (read_state_) {
    case ReadState::Salt: return held >= salt_len(method_);
    case ReadState::Length: return held >= LENGTH_BLOCK_LEN;
    case ReadState::Payload: return held >= payload_len_ + TAG_LEN;
    case ReadState::Eof: return true;
  }
  return true;
}

bool ShadowsocksStream::readable_now() noexcept {
  return leftover_len_ != 0 || read_failed_ || unit_in_hand() || inner().readable_now();
}

void ShadowsocksStream::async_wait_readable(core::ShutdownHandler handler) {
  if (leftover_len_ == 0 && !read_failed_ && !unit_in_hand()) return inner().impl()->async_wait_readable(std::move(handler));
  net::post(inner().get_executor(), net::append(std::move(handler), error_code{}));
}

void ShadowsocksStream::release_buffers() noexcept {
  if (!reading_ && leftover_len_ == 0 && input_begin_ == input_end_) {
    core::BufferPool::this_thread().give_back(std::move(input_), input_capacity_);
    input_capacity_ = 0;
    input_begin_ = input_end_ = 0;
  }
  if (!writing_ && pending_sent_ == pending_len_) {
    core::BufferPool::this_thread().give_back(std::move(pending_), pending_capacity_);
    pending_capacity_ = 0;
  }
  ForwardingStream::release_buffers();
}

// Delivers the plaintext of every whole chunk in hand that fits the caller's buffer, reading
// from the inner stream only while nothing is delivered yet.
struct ShadowsocksStream::ReadOp {
  ShadowsocksStream& s;
  net::mutable_buffer out;
  bool started = false;
  bool initiating = false;
  bool posted = false;
  std::size_t delivered = 0;
  error_code result{};
  std::size_t result_n = 0;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    if (posted) {
      s.reading_ = false;
      return self.complete(result, result_n);
    }
    initiating = !started;
    if (!started) {
      started = true;
      if (s.leftover_len_ != 0 || out.size() == 0) return finish(self, {}, s.take_leftover(out));
      if (s.read_failed_) return finish(self, s.read_failed_, 0);
    } else if (n == 0) {
      return on_short_read(self, ec);
    } else {
      s.input_end_ += n;
    }
    advance(self);
  }

  template <class Self>
  void advance(Self& self) {
    for (;;) {
      const std::size_t held = s.input_end_ - s.input_begin_;
      switch (s.read_state_) {
        case ReadState::Eof: return finish(self, delivered ? error_code() : error_code(net::error::eof), delivered);
        case ReadState::Salt:
          if (held < salt_len(s.method_)) return read_more(self);
          if (auto ec = key_read_direction()) return fail(self, ec);
          break;
        case ReadState::Length:
          if (held < LENGTH_BLOCK_LEN) return read_more(self);
          if (auto ec = open_length()) return fail(self, ec);
          break;
        case ReadState::Payload:
          if (held < s.payload_len_ + TAG_LEN) return read_more(self);
          if (out.size() - delivered < s.payload_len_) {
            if (delivered != 0) return finish(self, {}, delivered);
            return open_payload_as_leftover(self);
          }
          if (auto ec = open_payload(static_cast<uint8_t*>(out.data()) + delivered)) return fail(self, ec);
          delivered += s.payload_len_;
          break;
      }
    }
  }

  uint8_t* unit() const noexcept { return s.input_.get() + s.input_begin_; }

  error_code key_read_direction() {
    const std::size_t len = salt_len(s.method_);
    const KeyBytes subkey = derive_subkey(s.method_, s.master_key_.bytes(), std::span(unit(), len));
    auto cipher = AeadCipher::create(s.method_, subkey.bytes());
    if (!cipher) return make_error(StreamErrc::InvalidKey);
    s.read_cipher_.emplace(std::move(*cipher));
    s.read_state_ = ReadState::Length;
    s.input_begin_ += len;
    return {};
  }

  error_code open_length() {
    auto opened = s.read_cipher_->open_in_place(s.read_nonce_.bytes(), std::span(unit(), LENGTH_BLOCK_LEN));
    if (!opened) return make_error(StreamErrc::DecryptionFailed);
    if (!s.read_nonce_.advance()) return make_error(StreamErrc::NonceOverflow);
    s.input_begin_ += LENGTH_BLOCK_LEN;
    const std::size_t n = (std::size_t{(*opened)[0]} << 8) | (*opened)[1];
    if (n > MAX_CHUNK_PAYLOAD) return payload_too_long(n);
    if (n == 0) {
      s.read_state_ = ReadState::Eof;
    } else {
      s.read_state_ = ReadState::Payload;
      s.payload_len_ = n;
    }
    return {};
  }

  error_code open_payload(uint8_t* to) {
    const std::size_t block = s.payload_len_ + TAG_LEN;
    if (!s.read_cipher_->open_to(s.read_nonce_.bytes(), std::span(unit(), block), to)) {
      return make_error(StreamErrc::DecryptionFailed);
    }
    if (!s.read_nonce_.advance()) return make_error(StreamErrc::NonceOverflow);
    s.read_state_ = ReadState::Length;
    s.input_begin_ += block;
    return {};
  }

  // The caller's buffer is smaller than the chunk: it is opened where it lies and handed out
  // over the following reads.
  template <class Self>
  void open_payload_as_leftover(Self& self) {
    const std::size_t at = s.input_begin_;
    if (auto ec = open_payload(unit())) return fail(self, ec);
    s.leftover_at_ = at;
    s.leftover_len_ = s.payload_len_;
    finish(self, {}, s.take_leftover(out));
  }

  template <class Self>
  void read_more(Self& self) {
    if (delivered != 0) return finish(self, {}, delivered);
    s.inner().async_read_some(s.input_space(out.size()), std::move(self));
  }

  // The inner stream ended or failed before the unit in hand was complete.
  template <class Self>
  void on_short_read(Self& self, error_code ec) {
    s.input_begin_ = s.input_end_ = 0;
    if (s.read_state_ == ReadState::Payload) {
      s.read_state_ = ReadState::Length;
      return finish(self, make_error(StreamErrc::PayloadEof), 0);
    }
    finish(self, ec && ec != net::error::eof ? ec : error_code(net::error::eof), 0);
  }

  // What was opened before a bad block is still delivered; the failure comes with the next read.
  template <class Self>
  void fail(Self& self, error_code ec) {
    s.read_failed_ = ec;
    if (delivered != 0) return finish(self, {}, delivered);
    finish(self, ec, 0);
  }

  template <class Self>
  void finish(Self& self, error_code ec, std::size_t n) {
    if (!initiating) {
      s.reading_ = false;
      return self.complete(ec, n);
    }
    result = ec;
    result_n = n;
    posted = true;
    net::post(s.inner().get_executor(), std::move(self));
  }
};

void ShadowsocksStream::async_read_some(const core::MutableBufferList& buffers, core::IoHandler handler) {
  reading_ = true;
  net::async_compose<core::IoHandler, void(error_code, std::size_t)>(ReadOp{*this, buffers.first_non_empty()},
                                                                     handler, inner());
}

error_code ShadowsocksStream::seal_chunk(std::span<const uint8_t> payload, uint8_t* out) {
  const Nonce length_nonce = write_nonce_.bytes();
  if (!write_nonce_.advance()) return make_error(StreamErrc::NonceOverflow);
  const Nonce payload_nonce = write_nonce_.bytes();
  if (!write_nonce_.advance()) return make_error(StreamErrc::NonceOverflow);
  const std::array<uint8_t, 2> length = {static_cast<uint8_t>(payload.size() >> 8),
                                         static_cast<uint8_t>(payload.size() & 0xFF)};
  if (!write_cipher_->seal_to(length_nonce, length, out) ||
      !write_cipher_->seal_to(payload_nonce, payload, out + LENGTH_BLOCK_LEN)) {
    return make_error(StreamErrc::EncryptionFailed);
  }
  return {};
}

error_code ShadowsocksStream::prepare_write(net::const_buffer data, std::size_t& taken) {
  pending_sent_ = 0;
  pending_len_ = 0;
  const std::size_t chunks = std::min(chunks_for(data.size()), kMaxWriteChunks);
  // Taken for the first write after an idle spell, at the relay buffer's size or, once the
  // caller hands over more, at the bulk one.
  const std::size_t capacity =
      pending_capacity(chunks <= chunks_for(kFirstBatch) ? chunks_for(kFirstBatch) : kMaxWriteChunks);
  if (pending_capacity_ < capacity) {
    core::BufferPool::this_thread().give_back(std::exchange(pending_, core::BufferPool::this_thread().take(capacity)),
                                              pending_capacity_);
    pending_capacity_ = capacity;
  }
  std::size_t len = 0;
  if (need_salt_) {
    const std::size_t salt = salt_len(method_);
    if (RAND_bytes(pending_.get(), static_cast<int>(salt)) != 1) return make_error(StreamErrc::EncryptionFailed);
    const KeyBytes subkey = derive_subkey(method_, master_key_.bytes(), std::span(pending_.get(), salt));
    auto cipher = AeadCipher::create(method_, subkey.bytes());
    if (!cipher) return make_error(StreamErrc::InvalidKey);
    write_cipher_.emplace(std::move(*cipher));
    need_salt_ = false;
    len = salt;
  }
  const auto* bytes = static_cast<const uint8_t*>(data.data());
  taken = 0;
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    const std::size_t n = std::min(data.size() - taken, kWritePayload);
    if (auto ec = seal_chunk(std::span(bytes + taken, n), pending_.get() + len)) return ec;
    taken += n;
    len += n + CHUNK_OVERHEAD;
  }
  pending_len_ = len;
  return {};
}

// Sends what a failed write left, then the salt when due and the sealed chunks of the caller's
// bytes; completes once the inner stream took all of them.
struct ShadowsocksStream::WriteOp {
  ShadowsocksStream& s;
  net::const_buffer data;
  bool started = false;
  bool prepared = false;
  bool posted = false;
  std::size_t taken = 0;
  error_code result{};

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    if (posted) return done(self, result, result ? 0 : taken);
    const bool initiating = !started;
    if (!started) {
      started = true;
    } else {
      if (ec) return done(self, ec, 0);
      if (n == 0) return done(self, make_error(StreamErrc::WriteZero), 0);
      s.pending_sent_ += n;
    }
    if (s.pending_sent_ == s.pending_len_ && !prepared) {
      prepared = true;
      result = s.prepare_write(data, taken);
      if (result || s.pending_len_ == 0) {
        if (!initiating) return done(self, result, result ? 0 : taken);
        posted = true;
        net::post(s.inner().get_executor(), std::move(self));
        return;
      }
    }
    if (s.pending_sent_ < s.pending_len_) {
      s.inner().async_write_some(net::buffer(s.pending_.get() + s.pending_sent_, s.pending_len_ - s.pending_sent_),
                                 std::move(self));
      return;
    }
    s.pending_len_ = 0;
    s.pending_sent_ = 0;
    done(self, {}, taken);
  }

  template <class Self>
  void done(Self& self, error_code ec, std::size_t n) {
    s.writing_ = false;
    self.complete(ec, n);
  }
};

void ShadowsocksStream::async_write_some(const core::ConstBufferList& buffers, core::IoHandler handler) {
  writing_ = true;
  net::async_compose<core::IoHandler, void(error_code, std::size_t)>(WriteOp{*this, buffers.first_non_empty()},
                                                                     handler, inner());
}

}  // namespace oxbrow::protocol::shadowsocks
