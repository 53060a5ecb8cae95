// SPDX-License-Identifier: BSD-2-Clause
// bench/openssl_idle_memory.cpp — what OpenSSL still holds for one idle TLS server connection: a handshake
// and one 64-byte exchange over a socket pair, with the listener's modes (records given back while idle), then
// every allocation of the server side that is still live, by OpenSSL's source file and line. The client
// offers what fgload offers; with "mutual" it also presents CERT, which the server verifies against CERT.
//
//   build/bench/openssl_idle_memory CERT KEY [1.2 | 1.3] [GROUPS] [mutual]    (GROUPS: X25519:P-256 unless given)
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

namespace {

struct Allocation {
  const char* file;
  int line;
  size_t size;
};

// The server side's allocations, while `counting` is set; a realloc of one stays counted.
bool counting = false;
bool inside = false;  // the table's own allocations are not counted
std::unordered_map<void*, Allocation>* live = nullptr;

void remember(void* pointer, Allocation allocation) {
  inside = true;
  (*live)[pointer] = allocation;
  inside = false;
}

void forget(void* pointer) {
  inside = true;
  live->erase(pointer);
  inside = false;
}

void* countedMalloc(size_t size, const char* file, int line) {
  void* pointer = malloc(size);
  if (counting && !inside && pointer != nullptr) remember(pointer, {file, line, size});
  return pointer;
}

void* countedRealloc(void* old, size_t size, const char* file, int line) {
  const bool known = !inside && old != nullptr && live->count(old) != 0;
  if (known) forget(old);
  void* pointer = realloc(old, size);
  if ((known || (counting && !inside)) && pointer != nullptr) remember(pointer, {file, line, size});
  return pointer;
}

void countedFree(void* pointer, const char*, int) {
  if (!inside && pointer != nullptr) forget(pointer);
  free(pointer);
}

void report() {
  std::map<std::string, std::pair<size_t, size_t>> bySite;
  size_t total = 0;
  for (const auto& [pointer, allocation] : *live) {
    auto& site = bySite[std::string(allocation.file) + ":" + std::to_string(allocation.line)];
    site.first += allocation.size;
    site.second++;
    total += allocation.size;
  }
  std::printf("%zu bytes in %zu allocations\n", total, live->size());
  for (const auto& [site, sum] : bySite) std::printf("%8zu %4zu  %s\n", sum.first, sum.second, site.c_str());
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "openssl_idle_memory: %s failed\n", what);
  std::exit(1);
}

// One connection from handshake to idle; only the second one's allocations are counted, so that what the
// library makes once (method tables, provider caches) is left out.
void oneConnection(SSL_CTX* serverContext, SSL_CTX* clientContext, bool counted) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) fail("socketpair");
  for (int fd : pair) fcntl(fd, F_SETFL, O_NONBLOCK);
  counting = counted;
  SSL* server = SSL_new(serverContext);
  SSL_set_mode(server, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS |
                           SSL_MODE_AUTO_RETRY);
  SSL_set_fd(server, pair[0]);
  SSL_set_accept_state(server);
  counting = false;
  SSL* client = SSL_new(clientContext);
  SSL_set_fd(client, pair[1]);
  SSL_set_connect_state(client);
  int serverDone = 0;
  int clientDone = 0;
  for (int turns = 0; serverDone != 1 || clientDone != 1; turns++) {
    if (turns > 1000) fail("the handshake");
    if (clientDone != 1) clientDone = SSL_do_handshake(client);
    counting = counted;
    if (serverDone != 1) serverDone = SSL_do_handshake(server);
    counting = false;
  }
  char bytes[64] = {};
  size_t moved = 0;
  if (SSL_write_ex(client, bytes, sizeof bytes, &moved) != 1) fail("the client's write");
  counting = counted;
  if (SSL_read_ex(server, bytes, sizeof bytes, &moved) != 1) fail("the server's read");
  if (SSL_write_ex(server, bytes, sizeof bytes, &moved) != 1) fail("the server's write");
  if (SSL_read_ex(server, bytes, sizeof bytes, &moved) == 1) fail("the idle read");  // nothing more: idle
  counting = false;
  if (SSL_read_ex(client, bytes, sizeof bytes, &moved) != 1) fail("the client's read");
  if (counted) report();
  SSL_free(server);
  SSL_free(client);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: openssl_idle_memory CERT KEY [1.2 | 1.3] [GROUPS] [mutual]\n");
    return 2;
  }
  live = new std::unordered_map<void*, Allocation>();
  if (CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) != 1) fail("CRYPTO_set_mem_functions");
  const int version = argc > 3 && std::strcmp(argv[3], "1.2") == 0 ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX* serverContext = SSL_CTX_new(TLS_server_method());
  if (SSL_CTX_use_certificate_chain_file(serverContext, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(serverContext, argv[2], SSL_FILETYPE_PEM) != 1)
    fail("loading the certificate");
  SSL_CTX_set_session_id_context(serverContext, reinterpret_cast<const unsigned char*>("idle"), 4);
  SSL_CTX_set_session_cache_mode(serverContext, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(clientContext, version);
  SSL_CTX_set_max_proto_version(clientContext, version);
  // fgload's client: one suite per version, its groups.
  SSL_CTX_set_ciphersuites(clientContext, "TLS_AES_128_GCM_SHA256");
  SSL_CTX_set_cipher_list(clientContext, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256");
  if (SSL_CTX_set1_groups_list(clientContext, argc > 4 ? argv[4] : "X25519:P-256") != 1) fail("the groups");
  SSL_CTX_set_session_cache_mode(clientContext, SSL_SESS_CACHE_OFF);
  if (argc > 5 && std::strcmp(argv[5], "mutual") == 0) {
    if (SSL_CTX_use_certificate_chain_file(clientContext, argv[1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(clientContext, argv[2], SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_file(serverContext, argv[1]) != 1)
      fail("loading the client certificate");
    SSL_CTX_set_verify(serverContext, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  oneConnection(serverContext, clientContext, false);
  oneConnection(serverContext, clientContext, true);
  SSL_CTX_free(clientContext);
  SSL_CTX_free(serverContext);
  return 0;
}
