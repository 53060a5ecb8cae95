// SPDX-License-Identifier: BSD-2-Clause
#include "observe/metrics_endpoint.h"

#include "backends/backend_health.h"

#include <asio/detached.hpp>

#include <algorithm>
#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "base/console.h"
#include "net/accept_backoff.h"
#include "net/net.h"
#include "observe/http_answer.h"
#include "observe/metrics_page.h"

namespace ferrygate {

namespace {

// How long a refused client may go on sending before its connection closes: long enough for the answer to
// be read before the close (closing with unread bytes would reset the connection and lose the answer).
constexpr std::chrono::seconds kLingerLimit{1};

// Where the endpoint listens when the configuration names no address: loopback only, as the page is served
// without authentication and names backends, certificate files and subjects.
constexpr std::string_view kDefaultHost = "127.0.0.1";

// Where a connection is: reading its head and lingering after a written answer may be closed to make room;
// while its answer is made and written it may not.
enum class ScrapeStep { reading, answering, lingering };

struct Scrape {
  explicit Scrape(Tcp::socket s) : socket(std::move(s)) {}
  Tcp::socket socket;
  ScrapeStep step = ScrapeStep::reading;
};

class Endpoint {
 public:
  asio::io_context io{1};

  // Room for one more connection: true when fewer than kMaxScrapes are open or an open one could be closed.
  // A lingering one goes first, its answer is written already; then the oldest still sending its head. So
  // clients that draw refusals and keep their connections open cannot hold the places a scrape needs.
  bool makeRoom() {
    if (open_.size() < kMaxScrapes) return true;
    auto evicted = oldest(ScrapeStep::lingering);
    if (evicted == open_.end()) evicted = oldest(ScrapeStep::reading);
    if (evicted == open_.end()) return false;
    asio::error_code ignored;
    (*evicted)->socket.close(ignored);
    open_.erase(evicted);
    return true;
  }
  void opened(std::shared_ptr<Scrape> scrape) { open_.push_back(std::move(scrape)); }
  void closed(const std::shared_ptr<Scrape>& scrape) {
    asio::error_code ignored;
    scrape->socket.close(ignored);
    open_.remove(scrape);
  }

 private:
  using Open = std::list<std::shared_ptr<Scrape>>;
  Open::iterator oldest(ScrapeStep step) {
    return std::find_if(open_.begin(), open_.end(), [step](const auto& s) { return s->step == step; });
  }

  Open open_;
};

// Reads until the head is complete, too large or malformed; an error when the connection ends first.
asio::awaitable<Result<HttpHead>> readHead(Tcp::socket& socket, std::string& buffer) {
  size_t have = 0;
  for (;;) {
    auto [error, got] =
        co_await socket.async_read_some(asio::buffer(buffer.data() + have, buffer.size() - have), kAsTuple);
    if (error) co_return Error{error.message()};
    have += got;
    const HttpHead head = parseHttpHead(std::string_view(buffer.data(), have));
    if (head.state != HeadState::incomplete) co_return head;
  }
}

// After the answer: no more to send, and what the client still sends is read and dropped for a moment, or
// until the connection is closed to make room for a new one.
asio::awaitable<void> linger(Tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(Tcp::socket::shutdown_send, ignored);
  auto drain = [&socket]() -> asio::awaitable<bool> {
    char sink[4096];
    for (;;) {
      auto [error, got] = co_await socket.async_read_some(asio::buffer(sink), kAsTuple);
      if (error) co_return true;
    }
  };
  co_await beforeDeadline(drain(), Deadline{Clock::now() + kLingerLimit});
}

Readiness readinessNow() {
  if (processFacts.stopping.load()) return Readiness::stopping;
  return processFacts.started.load() ? Readiness::ready : Readiness::starting;
}

asio::awaitable<void> serveScrape(std::shared_ptr<Scrape> scrape, Endpoint& endpoint) {
  std::string buffer(kMaxHttpHead, '\0');
  const Deadline deadline{Clock::now() + kScrapeLimit};
  const std::optional<Result<HttpHead>> head = co_await beforeDeadline(readHead(scrape->socket, buffer), deadline);
  if (head && !*head) {
    endpoint.closed(scrape);
    co_return;
  }
  scrape->step = ScrapeStep::answering;
  HttpAnswer answer = head ? answerFor(head->value(), readinessNow()) : timedOutAnswer();
  std::string body;
  if (answer.body == HttpBody::metrics) body = metricsPage(meterRegistry.all(), processFacts);
  else if (answer.body == HttpBody::health) body = healthAnswer(answer, sidesWithoutHealthyBackend());
  else body = std::string(answer.fixedBody);
  const std::string response = responseText(answer, body);
  auto write = [&scrape, &response]() -> asio::awaitable<asio::error_code> {
    auto [error, written] = co_await asio::async_write(scrape->socket, asio::buffer(response), kAsTuple);
    co_return error;
  };
  const std::optional<asio::error_code> sent = co_await beforeDeadline(write(), Deadline{Clock::now() + kScrapeLimit});
  if (sent && !*sent && answer.status >= 400) {
    scrape->step = ScrapeStep::lingering;
    co_await linger(scrape->socket);
  }
  endpoint.closed(scrape);
}

asio::awaitable<void> acceptScrapes(Tcp::acceptor acceptor, Endpoint& endpoint) {
  AcceptBackoff backoff;
  asio::steady_timer pause(endpoint.io);
  for (;;) {
    Tcp::socket socket(endpoint.io);
    auto [error] = co_await acceptor.async_accept(socket, kAsTuple);
    if (error) {
      pause.expires_after(backoff.failed());
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    backoff.succeeded();
    if (!endpoint.makeRoom()) continue;
    auto scrape = std::make_shared<Scrape>(std::move(socket));
    endpoint.opened(scrape);
    asio::co_spawn(endpoint.io, serveScrape(std::move(scrape), endpoint), asio::detached);
  }
}

// Serves the endpoint on a thread of its own until it is stopped; the thread frees it then.
void launch(std::unique_ptr<Endpoint> endpoint, Tcp::acceptor acceptor) {
  Endpoint& serving = *endpoint;
  asio::co_spawn(serving.io, acceptScrapes(std::move(acceptor), serving), asio::detached);
  std::thread([owned = endpoint.release()] {
    owned->io.run();
    delete owned;  // its listener and the scrapes it served close with its event loop
  }).detach();
}

// The running endpoint and where it listens: set by the start, then by reloads, one at a time.
struct Running {
  Endpoint* endpoint = nullptr;
  MetricsListen where;
} running;

std::string_view hostOf(const MetricsListen& where) {
  return where.Addr.empty() ? kDefaultHost : std::string_view(where.Addr);
}

bool sameAddress(const MetricsListen& a, const MetricsListen& b) { return a.Addr == b.Addr && a.Port == b.Port; }

}  // namespace

// A new endpoint whose listener is open, not yet served.
struct OpenedEndpoint {
  std::unique_ptr<Endpoint> endpoint = std::make_unique<Endpoint>();
  Tcp::acceptor acceptor{endpoint->io};
};

bool metricsWanted(const MetricsListen& where) { return where.Port != 0 || !where.Addr.empty(); }

void startMetricsEndpoint(const MetricsListen& where) {
  auto endpoint = std::make_unique<Endpoint>();
  const std::string_view host = hostOf(where);
  Result<Tcp::acceptor> acceptor = listenTcp(endpoint->io.get_executor(), host, where.Port);
  if (warnIf(acceptor.err(), "Failed to start metrics endpoint: %s.", {addressText(host, where.Port)})) return;
  running = {endpoint.get(), where};
  launch(std::move(endpoint), std::move(acceptor.value()));
}

Result<MetricsMove> MetricsMove::prepare(const MetricsListen& where) {
  if (!metricsWanted(where)) return MetricsMove(where, nullptr, running.endpoint != nullptr);
  if (running.endpoint != nullptr && sameAddress(where, running.where)) return MetricsMove(where, nullptr, false);
  auto opened = std::make_unique<OpenedEndpoint>();
  Result<Tcp::acceptor> acceptor = listenTcp(opened->endpoint->io.get_executor(), hostOf(where), where.Port);
  if (!acceptor) return acceptor.error();
  opened->acceptor = std::move(acceptor.value());
  return MetricsMove(where, std::move(opened), true);
}

MetricsMove::MetricsMove(MetricsListen where, std::unique_ptr<OpenedEndpoint> opened, bool changes)
    : where_(std::move(where)), opened_(std::move(opened)), changes_(changes) {}
MetricsMove::MetricsMove(MetricsMove&&) noexcept = default;
MetricsMove::~MetricsMove() = default;

void MetricsMove::commit() {
  if (!changes_) return;
  if (running.endpoint != nullptr) running.endpoint->io.stop();
  running = {};
  if (!opened_) return;
  running = {opened_->endpoint.get(), where_};
  launch(std::move(opened_->endpoint), std::move(opened_->acceptor));
  opened_.reset();
}

}  // namespace ferrygate
