#include "tunnel/tls_stream.h"

#include <algorithm>
#include <cstdint>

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

}  // namespace

void setDynamicRecordSizing(TlsStream& stream, bool enabled) { sizingOf(stream).enabled = enabled; }

// Each write of at most 16 KiB becomes exactly one record, so capping the writes sizes the records.
asio::awaitable<asio::error_code> StreamOps<TlsStream>::writeAll(TlsStream& stream, asio::const_buffer buffer) {
  RecordSizing& sizing = sizingOf(stream);
  while (buffer.size() > 0) {
    const size_t size = std::min(buffer.size(), sizing.next());
    auto [error, written] = co_await stream.writeSome(asio::buffer(buffer.data(), size));
    if (error) co_return error;
    sizing.wrote(written);
    buffer += written;
  }
  co_return asio::error_code();
}

asio::awaitable<asio::error_code> StreamOps<TlsStream>::shutdownSend(TlsStream& stream) {
  return stream.sendCloseNotify(kCloseNotifyLimit);
}

asio::awaitable<void> StreamOps<TlsStream>::farewell(TlsStream& stream) {
  co_await stream.sendCloseNotify(kCloseNotifyLimit);
}

void StreamOps<TlsStream>::close(TlsStream& stream) { StreamOps<Tcp::socket>::close(stream.next_layer()); }

void StreamOps<TlsStream>::abort(TlsStream& stream) { StreamOps<Tcp::socket>::abort(stream.next_layer()); }

}  // namespace ferrygate
