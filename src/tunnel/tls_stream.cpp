#include "tunnel/tls_stream.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

namespace ferrygate {

namespace {

// Record payloads: about one TCP segment at the start (an IPv6 minimum-MTU segment less the record's own
// overhead), one segment more per record, full records after kBoostAfter bytes.
constexpr size_t kSegmentPayload = 1160;
constexpr size_t kFullRecord = 16384;
constexpr uint64_t kBoostAfter = 128 * 1024;

struct RecordSizing {
  bool enabled = true;
  uint64_t sent = 0;
  size_t records = 0;

  // The most the next record may carry.
  size_t next() const {
    if (!enabled || sent >= kBoostAfter) return SIZE_MAX;
    return std::min(kFullRecord, kSegmentPayload * (records + 1));
  }
  void wrote(size_t bytes) {
    sent += bytes;
    records++;
  }
};

void freeSizing(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<RecordSizing*>(ptr); }

int sizingIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSizing);
  return index;
}

RecordSizing& sizingOf(TlsStream& stream) {
  SSL* ssl = stream.native_handle();
  auto* sizing = static_cast<RecordSizing*>(SSL_get_ex_data(ssl, sizingIndex()));
  if (sizing == nullptr) {
    sizing = new RecordSizing;
    SSL_set_ex_data(ssl, sizingIndex(), sizing);
  }
  return *sizing;
}

// The end of one closure-alert send, shared with its completion handler, which may outlive the caller's
// wait only until the socket is closed.
struct AlertSend {
  explicit AlertSend(const asio::any_io_executor& executor) : wake(executor) {}
  asio::steady_timer wake;
  std::optional<asio::error_code> result;
};

asio::awaitable<asio::error_code> sendCloseNotify(TlsStream& stream) {
  SSL* ssl = stream.native_handle();
  const int state = SSL_get_shutdown(ssl);
  if ((state & SSL_SENT_SHUTDOWN) != 0 || !SSL_is_init_finished(ssl) || !stream.next_layer().is_open())
    co_return asio::error_code();
  auto send = std::make_shared<AlertSend>(stream.get_executor());
  send->wake.expires_after(kCloseNotifyLimit);
  // The shutdown operation sends the alert and then waits for the peer's, reading from the connection that
  // the other direction of the relay still reads. With the peer's alert marked as received, SSL_shutdown
  // stops after sending. The operation makes that call before it returns; the mark is taken back at once.
  SSL_set_shutdown(ssl, state | SSL_RECEIVED_SHUTDOWN);
  stream.async_shutdown([send](asio::error_code error) {
    send->result = error;
    send->wake.cancel();
  });
  SSL_set_shutdown(ssl, (SSL_get_shutdown(ssl) & ~SSL_RECEIVED_SHUTDOWN) | (state & SSL_RECEIVED_SHUTDOWN));
  co_await send->wake.async_wait(kAsTuple);
  if (!send->result) {
    // The peer takes nothing in: give the connection up, which ends the send.
    StreamOps<Tcp::socket>::close(stream.next_layer());
    while (!send->result) {
      send->wake.expires_at(asio::steady_timer::time_point::max());
      co_await send->wake.async_wait(kAsTuple);
    }
  }
  co_return *send->result;
}

}  // namespace

void setDynamicRecordSizing(TlsStream& stream, bool enabled) { sizingOf(stream).enabled = enabled; }

asio::awaitable<ReadResult> StreamOps<TlsStream>::readSome(TlsStream& stream, asio::mutable_buffer buffer) {
  ReadResult result = co_await AsyncStreamIo<TlsStream>::readSome(stream, buffer);
  if (result.error == asio::ssl::error::stream_truncated) result.error = asio::error::eof;
  co_return result;
}

// Each write of at most 16 KiB becomes exactly one record, so capping the writes sizes the records.
asio::awaitable<asio::error_code> StreamOps<TlsStream>::writeAll(TlsStream& stream, asio::const_buffer buffer) {
  RecordSizing& sizing = sizingOf(stream);
  while (buffer.size() > 0) {
    const size_t size = std::min(buffer.size(), sizing.next());
    auto [error, written] = co_await asio::async_write(stream, asio::buffer(buffer.data(), size), kAsTuple);
    if (error) co_return error;
    sizing.wrote(written);
    buffer += written;
  }
  co_return asio::error_code();
}

asio::awaitable<asio::error_code> StreamOps<TlsStream>::shutdownSend(TlsStream& stream) {
  return sendCloseNotify(stream);
}

asio::awaitable<void> StreamOps<TlsStream>::farewell(TlsStream& stream) { co_await sendCloseNotify(stream); }

void StreamOps<TlsStream>::close(TlsStream& stream) { StreamOps<Tcp::socket>::close(stream.next_layer()); }

}  // namespace ferrygate
