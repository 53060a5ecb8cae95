#include "tunnel/service.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <asio/detached.hpp>

#include "base/console.h"
#include "base/fixed_texts.h"
#include "base/format.h"
#include "base/options.h"
#include "config/secrets.h"
#include "tunnel/accept_backoff.h"
#include "tunnel/custom.h"
#include "tunnel/listeners.h"
#include "tunnel/net.h"
#include "tunnel/plain_connection.h"
#include "tunnel/relay.h"
#include "tunnel/tls_client.h"
#include "tunnel/tls_server.h"

namespace ferrygate {

namespace {

// Tunnels that have not yet tried to open their listener: the last one to try reports the start, so
// success is claimed only once something listens.
std::atomic<int> untriedTunnels{0};

void reportStarted() { success(texts::kStarted); }

// Each tunnel calls this once, after its listener opened or failed.
void listenerTried(bool listening) {
  if (!listening && activeTunnels.fetch_sub(1) == 1) fatal(4, "No tunnels were activated.");
  if (untriedTunnels.fetch_sub(1) == 1) reportStarted();
}

std::string pidLine(int pid) {
  if (options.mono) return formatText("\nFerryGate PID: %d\n", {pid});
  return formatText("\n\x1b[38;5;27;1mFerryGate PID: \x1b[0m\x1b[38;5;13m%d\x1b[0m\n", {pid});
}

sigset_t terminationSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGQUIT);
  return signals;
}

// The relay runs as a task of its own, so the frames of the connection's set-up are freed while it lasts.
template <ByteStream Client, ByteStream Backend>
void startRelay(Client client, Backend backend) {
  const auto executor = client.executor();
  asio::co_spawn(executor, pipeAndClose(std::move(client), std::move(backend)), asio::detached);
}

// Closes a client whose handshake failed, and its backend: a TLS backend is past its handshake, so it
// gets its closure alert as at the end of every relay.
template <ByteStream Backend, ByteStream Client>
asio::awaitable<void> closeUnrelayed(Backend& backend, Client& client) {
  co_await backend.farewell();
  backend.close();
  client.close();
}

// Relays one client once its backend is connected (a TLS listener's client does its handshake first), or
// reports why the backend could not be reached and closes the client without sending it anything.
template <ByteStream Backend>
asio::awaitable<void> relayClient(PlainConnection client, Result<Backend> backend, const RunningTunnel& tunnel) {
  if (warnIf(backend.err(), "Failed to dial to backend server: %s.", {tunnel.record->Name()})) {
    client.close();
    co_return;
  }
  if (!tunnel.serverTls) {
    startRelay(std::move(client), std::move(backend.value()));
    co_return;
  }
  // OpenSSL allocates its buffers with a connection's TLS state, so a client that has sent nothing costs
  // none: its TLS stream is made once its first bytes (or its end) can be read.
  const asio::error_code readable = co_await client.waitRead();
  if (readable) {
    co_await closeUnrelayed(backend.value(), client);
    co_return;
  }
  TlsConnection stream = makeServerStream(*tunnel.serverTls, std::move(client.socket()));
  const asio::error_code handshake = co_await serverHandshake(stream);
  if (handshake) {
    co_await closeUnrelayed(backend.value(), stream);
    co_return;
  }
  startRelay(std::move(stream), std::move(backend.value()));
}

// Accepts on one worker's descriptor of the tunnel's listener; each client stays on that worker. The
// listener's failures are the same on every descriptor, so only one of its loops reports them.
asio::awaitable<void> acceptLoop(Tcp::acceptor acceptor, std::shared_ptr<const RunningTunnel> tunnel,
                                 bool reportsFailures) {
  const std::string address = addressText(tunnel->record->Listen.Addr, tunnel->record->Listen.Port);
  AcceptBackoff backoff;
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    auto [error, client] = co_await acceptor.async_accept(kAsTuple);
    if (error) {
      if (reportsFailures)
        warnIf(netError("accept", address, "accept", error), texts::kAcceptFailed, {tunnel->record->Name()});
      pause.expires_after(backoff.failed());
      co_await pause.async_wait(kAsTuple);
      continue;
    }
    backoff.succeeded();
    asio::co_spawn(acceptor.get_executor(), handleConn(std::move(client), tunnel), asio::detached);
  }
}

// The parsed custom text of one side of the tunnel; an invalid one ends the process with status 2.
CustomSettings customOrFatal(const Tunnel& record, std::string_view text, std::string_view invalidReport) {
  CustomSettings custom;
  fatalIf(applyCustom(text, custom), 2, invalidReport, {record.Name()});
  return custom;
}

// The listen side's TLS settings; its custom text is judged once its certificates and CA texts are loaded,
// after the warnings about the entries left out.
Result<std::shared_ptr<ServerTls>> listenTls(const Tunnel& record) {
  Result<ServerMaterial> material = loadServerMaterial(record.Listen);
  if (!material) return material.error();
  const CustomSettings custom = customOrFatal(record, record.Listen.Custom, texts::kListenSettingsInvalid);
  return buildServerTls(record, std::move(material.value()), custom);
}

}  // namespace

asio::awaitable<void> initTunnel(std::unique_ptr<Tunnel> copy, Workers& workers) {
  auto tunnel = std::make_shared<RunningTunnel>();
  const std::shared_ptr<Tunnel> keys(std::move(copy));
  tunnel->record = keys;
  const Tunnel& record = *tunnel->record;

  // The TLS settings come first: an invalid custom text ends the process even when the port is taken.
  if (record.Connect.ConnectTLS) {
    const CustomSettings custom = customOrFatal(record, record.Connect.Custom, texts::kConnectSettingsInvalid);
    tunnel->clientTls = prepareClientTls(record, custom);
  }
  MaybeError failed;
  if (record.Listen.Certs && !record.Listen.Certs->empty()) {
    Result<std::shared_ptr<ServerTls>> serverTls = listenTls(record);
    if (serverTls) tunnel->serverTls = serverTls.value();
    failed = serverTls.err();
  }
  // Both sides hold their keys as loaded objects now, and no client reads the texts: nothing is accepted yet.
  wipeKeyMaterial(*keys);
  const auto executor = co_await asio::this_coro::executor;
  Result<Tcp::acceptor> acceptor =
      failed ? Result<Tcp::acceptor>(*failed) : listenTcp(executor, record.Listen.Addr, record.Listen.Port);
  if (warnIf(acceptor.err(), "Failed to start tunnel: %s.", {record.Name()})) {
    listenerTried(false);
    co_return;
  }
  // Every worker's descriptor exists before the start is reported: the process holds all it will hold idle.
  std::vector<Tcp::acceptor> acceptors = acceptorPerWorker(std::move(acceptor.value()), workers);
  listenerTried(true);
  for (size_t i = 1; i < acceptors.size(); ++i) {
    const auto worker = acceptors[i].get_executor();
    asio::co_spawn(worker, acceptLoop(std::move(acceptors[i]), tunnel, false), asio::detached);
  }
  co_await acceptLoop(std::move(acceptors.front()), std::move(tunnel), true);
}

asio::awaitable<void> handleConn(Tcp::socket client, std::shared_ptr<const RunningTunnel> tunnel) {
  tuneAccepted(client);
  const TCPConnect& connect = tunnel->record->Connect;
  const Deadline deadline = Deadline::afterSeconds(connect.Timeout);
  if (tunnel->clientTls) {
    Result<TlsConnection> backend = co_await dialTls(*tunnel->clientTls, connect.Addr, connect.Port, deadline);
    co_await relayClient(PlainConnection(std::move(client)), std::move(backend), *tunnel);
  } else {
    Result<PlainConnection> backend = co_await dialPlain(connect.Addr, connect.Port, deadline);
    co_await relayClient(PlainConnection(std::move(client)), std::move(backend), *tunnel);
  }
}

void runDaemon() {
  if (options.showPid) writeStdout(pidLine(static_cast<int>(getpid())));

  // Blocked before any thread exists, so every thread inherits the mask and only sigwait sees them.
  const sigset_t signals = terminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The console writer is the first thread: no worker ever waits for standard error.
  queueConsoleReports(options.mono);

  const std::vector<Tunnel> none;
  const std::vector<Tunnel>& tunnels = config.Tunnels ? *config.Tunnels : none;
  activeTunnels = static_cast<int>(tunnels.size());
  untriedTunnels = static_cast<int>(tunnels.size());
  if (tunnels.empty()) reportStarted();

  Workers workers(Workers::defaultCount());
  for (size_t i = 0; i < tunnels.size(); ++i) {
    asio::co_spawn(workers.at(i), initTunnel(std::make_unique<Tunnel>(tunnels[i]), workers), asio::detached);
  }
  // Every tunnel task holds its own copy of its record, wiped once its contexts are built; the record of the
  // process is read no more.
  wipeKeyMaterial(config);
  workers.start();

  int signal = 0;
  while (sigwait(&signals, &signal) != 0) {
  }
  exitWithNewline(0);
}

}  // namespace ferrygate
