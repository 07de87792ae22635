// The data gateway server: credentials, the swappable TLS leaf and client verifier, the
// reload loop, the accept loop and the restart after a failure.
#include "gateway/data_gateway.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async_task.hpp"
#include "base/async_time.hpp"
#include "base/crypto.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/utf8.hpp"
#include "core/config.hpp"
#include "core/manifest_file.hpp"
#include "gateway/engine_relay.hpp"
#include "gateway/gateway_error.hpp"
#include "gateway/http_server.hpp"
#include "gateway/listener.hpp"
#include "gateway/wire.hpp"
#include "identity/identity.hpp"
#include "identity/openssl_text.hpp"
#include "identity/pem.hpp"
#include "link/incoming.hpp"
#include "link/registration.hpp"
#include "update/handover.hpp"

namespace quorvel::gateway {

// Serves the mutual-TLS data gateway for as long as it is enabled: it waits until credentials are
// on disk, runs one attempt, and starts another five seconds after an attempt ends. An attempt
// parses the credentials into a leaf and a CA verifier, puts both into a GatewayTls, binds the
// port, and hands each accepted socket to a handshake followed by HTTP requests for the relay.
// Beside it, a reload loop swaps tokens, leaf, CA and node id through atomic shared pointers in
// GatewayTls and RelayState, so running connections need no lock. OpenSSL callbacks get raw
// pointers to these objects, so a connection has to hold the owning shared pointers until it ends.
class ServerLeaf {
 public:
  // The builder returns early with a half-filled object, so any of these may still be null; the
  // OpenSSL free functions accept that. The leaf certificate is not in `chain`, so nothing is
  // freed twice.
  ~ServerLeaf() {
    X509_free(cert);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
  }
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;
};

// The trust anchors client certificates are checked against. Built once and then shared as const,
// so several handshakes can read it while a newer one replaces it.
class WorkerCaVerifier {
 public:
  ~WorkerCaVerifier() { X509_STORE_free(store); }
  X509_STORE* store = nullptr;
  // SHA-256 over the CA certificates (DER, in bundle order): the session id context of the
  // TLS context built for this CA.
  std::string fingerprint;
};

// The TLS context of one worker CA. Its session cache and ticket keys are its own, so a
// session made under an earlier CA (cached, or carried in a ticket) is never resumed under a
// later one; the session id context names the CA as well.
class GatewayTlsContext {
 public:
  // Drops one reference only: OpenSSL keeps the SSL_CTX alive for sessions still using it. This
  // object is not kept alive that way, although the verify callback points at it.
  ~GatewayTlsContext() { SSL_CTX_free(ctx); }
  ssl_ctx_st* get() const { return ctx; }
  SSL_CTX* ctx = nullptr;
  // Read by verify_client during the handshake. It is set before the callback is registered and
  // not changed afterwards.
  std::shared_ptr<const WorkerCaVerifier> ca;
};

namespace {

using tcp = asio::ip::tcp;
constexpr std::string_view kDataGatewayLog = "gpu_quorvel_worker::gateway::data_gateway";
constexpr std::string_view kKeyFile = "data_gateway_key.pem";

// Returns a certificate the caller must free, or null. d2i_X509 moves `p` past what it consumed,
// so the comparison rejects input with bytes left over after the certificate: 900 bytes holding an
// 890-byte certificate give null.
X509* parse_der_certificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(cert);
    return nullptr;
  }
  return cert;
}

// The file as UTF-8 text; nothing when missing, unreadable, not UTF-8 or blank.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  auto text = base::fs::read_file(path);
  if (!text || !base::is_valid_utf8(*text) || base::trim_ascii_whitespace(*text).empty()) return std::nullopt;
  return std::move(*text);
}

// For tokens, where a trailing newline in the file must not become part of the value. A blank file
// has already been turned into nothing by read_text.
std::optional<std::string> read_trimmed(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  return std::string(base::trim_ascii_whitespace(*text));
}

using base::sleep_for;

// Offers only http/1.1; the leading 8 in the list is the length byte ALPN puts before each name.
// Without a match the handshake goes on with no protocol selected rather than failing. `selected`
// is a local because OpenSSL also writes the pointer when nothing matches, and `out` should change
// only on a match.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Runs inside each handshake that needs a certificate, so a leaf stored by the reload loop applies
// from the next handshake on. The local shared pointer keeps the leaf alive if it is swapped
// during the call. Returning 0 aborts the handshake; the final argument 1 lets the call replace a
// certificate already set on the connection.
int present_leaf(SSL* ssl, void* arg) {
  const auto leaf = static_cast<GatewayTls*>(arg)->leaf();
  if (!leaf) return 0;
  return SSL_use_cert_and_key(ssl, leaf->cert, leaf->key, leaf->chain, 1) == 1 ? 1 : 0;
}

// Replaces OpenSSL's built-in chain check. The SSL_CTX's own store is never filled, so a second
// store context is set up over this CA's store, with the certificate and intermediates the client
// sent.
int verify_client(X509_STORE_CTX* ctx, void* arg) {
  const WorkerCaVerifier* ca = static_cast<const GatewayTlsContext*>(arg)->ca.get();
  if (ca == nullptr) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_UNSPECIFIED);
    return 0;
  }
  X509_STORE_CTX* mine = X509_STORE_CTX_new();
  if (mine == nullptr) return 0;
  int ok = X509_STORE_CTX_init(mine, ca->store, X509_STORE_CTX_get0_cert(ctx), X509_STORE_CTX_get0_untrusted(ctx));
  if (ok == 1) {
    // Makes the check demand that the certificate may be used for a TLS client; one issued solely
    // for servers is refused even when its chain is good.
    X509_STORE_CTX_set_purpose(mine, X509_PURPOSE_SSL_CLIENT);
    ok = X509_verify_cert(mine);
    // The verdict was formed in `mine`, but OpenSSL reports the error held in `ctx`, so the reason
    // has to be copied across.
    if (ok != 1) X509_STORE_CTX_set_error(ctx, X509_STORE_CTX_get_error(mine));
  }
  X509_STORE_CTX_free(mine);
  return ok == 1 ? 1 : 0;
}

struct Fingerprint {
  std::int64_t sec = 0, nsec = 0, size = 0;
  bool operator==(const Fingerprint&) const = default;
};

// One slot per credential file, in the order of `files`. A file that cannot be examined leaves its
// slot empty, so its appearance or removal counts as a change just like an edit. The array size,
// the return type and the loop bound must grow together if a file is added.
std::array<std::optional<Fingerprint>, 4> credential_fingerprint(const std::filesystem::path& dir) {
  std::array<std::optional<Fingerprint>, 4> out;
  const std::string_view files[] = {kKeyFile, link::kDataGatewayCertFile, link::kDataTokenFile,
                                    link::kMetricsScrapeTokenFile};
  for (std::size_t i = 0; i < 4; ++i) {
    struct stat st {};
    const auto path = dir / files[i];
    if (::stat(path.c_str(), &st) == 0) out[i] = Fingerprint{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
  }
  return out;
}

// Treats a null cell and an absent value as the same state, "no token". Null against absent is
// true, null against "abc" is false, and two present values compare by content.
bool same_optional(const std::shared_ptr<const std::string>& cell, const std::optional<std::string>& value) {
  if (!cell || !value) return !cell && !value;
  return *cell == *value;
}

// What the server is using now, as the reload loop knows it. The two PEM texts are the ones last
// installed successfully and serve to detect a change.
struct Running {
  std::shared_ptr<GatewayTls> tls;
  std::shared_ptr<RelayState> relay;
  std::string cert_pem;
  std::string ca_pem;
};

// Takes its arguments by value because the coroutine frame must own them: the blocking jobs
// capture `dir` by reference while the frame is suspended.
asio::awaitable<void> reload_gateway_credentials(std::filesystem::path dir, Running running) {
  std::optional<std::array<std::optional<Fingerprint>, 4>> stored;
  // A round starts on the change notice or after 30 seconds without one. The result of the wait is
  // ignored, since the files are looked at in both cases; a missed notice only delays the reload.
  for (;;) {
    (void)co_await base::with_deadline(std::chrono::seconds(30), link::gateway_credentials_changed().notified());
    // Taken before the files are read, and the order matters. If a file changes between the two
    // steps, the older fingerprint is stored and the next round sees a difference and loads again;
    // the reverse order could record a change whose contents were never read.
    auto fingerprint = co_await base::run_blocking([&dir] { return credential_fingerprint(dir); });
    auto credentials = co_await base::run_blocking([&dir] { return load_gateway_credentials(dir); });
    // With a required file missing or blank, everything in use stays as it is. The fingerprint is
    // not stored, and the identity check below is skipped for this round too.
    if (!credentials) continue;
    if (!stored || *stored != fingerprint) {
      stored = fingerprint;
      // A touched file changes the fingerprint but not the token, so the contents decide whether
      // to swap and log.
      if (const auto current = running.relay->data_token.load(); !current || *current != credentials->data_token) {
        running.relay->data_token.store(std::make_shared<const std::string>(credentials->data_token));
        base::log::info(kDataGatewayLog, "data gateway: data token rotated");
      }
      if (!same_optional(running.relay->metrics_scrape_token.load(), credentials->metrics_scrape_token)) {
        running.relay->metrics_scrape_token.store(
            credentials->metrics_scrape_token ? std::make_shared<const std::string>(*credentials->metrics_scrape_token)
                                              : nullptr);
        base::log::info(kDataGatewayLog, "data gateway: metrics-scrape token updated");
      }
      // Certificate and key may be written at different moments. If the certificate is read with
      // the old key, the build fails, the old leaf stays and `cert_pem` is not updated; writing
      // the key then changes the fingerprint and the pair is tried again.
      if (credentials->cert_pem != running.cert_pem) {
        auto leaf = build_server_leaf(credentials->cert_pem, credentials->key_pem);
        if (leaf) {
          running.tls->set_leaf(std::move(*leaf));
          running.cert_pem = credentials->cert_pem;
          base::log::info(kDataGatewayLog, "data gateway: server leaf reloaded");
        } else {
          base::log::error(kDataGatewayLog, "data gateway: leaf reload failed", {{"error", leaf.error()}});
        }
      }
    }
    // Outside the fingerprint test on purpose of coverage: the fingerprint spans just the four
    // gateway files, so a new CA or worker id would not show in it. The identity is therefore
    // loaded in each round that got this far.
    auto identity = co_await base::run_blocking([&dir] { return identity::load_identity(dir); });
    if (!identity) {
      base::log::error(kDataGatewayLog, "data gateway: worker identity reload failed", {{"error", identity.error().message()}});
      continue;
    }
    if (identity->ca_pem != running.ca_pem) {
      auto verifier = build_worker_ca_verifier(identity->ca_pem);
      // Parsing the CA and building its TLS context can both fail, and both end in the same error
      // branch. `ca_pem` then keeps its old value, so the next round tries again even if no file
      // changed.
      std::expected<void, std::string> replaced = verifier ? running.tls->set_verifier(std::move(*verifier))
                                                            : std::unexpected(verifier.error());
      if (replaced) {
        running.ca_pem = identity->ca_pem;
        base::log::info(kDataGatewayLog, "data gateway: worker client CA reloaded");
      } else {
        base::log::error(kDataGatewayLog, "data gateway: worker client CA reload failed", {{"error", replaced.error()}});
      }
    }
    if (const auto id = running.relay->source_node_id.load(); !id || *id != identity->meta.worker_id) {
      running.relay->source_node_id.store(std::make_shared<const std::string>(identity->meta.worker_id));
      base::log::info(kDataGatewayLog, "data gateway: source node identity reloaded");
    }
  }
}

// One admitted connection: the handshake under its deadline, the peer's worker id and
// socket class, then HTTP with every request going to the relay. The frame holds `slot` until
// the connection ends.
asio::awaitable<void> serve_tls_connection(tcp::socket socket, [[maybe_unused]] ConnectionSlot slot,
                                           std::shared_ptr<GatewayTls> tls, std::shared_ptr<RelayState> relay,
                                           ListenerConfig config) {
  HttpServeOptions options = http_serve_options(config);
  // One byte above the relay's cap, so a body of exactly kRelayBodyCap bytes stays strictly below
  // the server's limit.
  options.max_buffered_body = kRelayBodyCap + 1;
  // Called with the finished TLS session to build the handler for this connection. The client
  // certificate is read here once, and every request on the connection carries the resulting
  // `peer`.
  auto accepted = [relay](const TlsSession& session) -> HttpHandler {
    std::optional<std::string> peer;
    // A borrowed pointer, so it is not freed here. It is null for a client that sent no
    // certificate, which leaves `peer` empty but still lets the connection through to the relay.
    if (X509* cert = SSL_get0_peer_certificate(session.ssl)) {
      unsigned char* der = nullptr;
      // With `der` null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below. On
      // failure the length is not positive and `peer` stays empty.
      const int len = i2d_X509(cert, &der);
      if (len > 0) peer = peer_worker_id(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
      OPENSSL_free(der);
    }
    // The class depends on whether a worker id was found, not merely on a certificate being
    // present. Failing to set it is logged and the connection continues.
    if (auto ec = apply_socket_priority(session.fd, peer.has_value())) {
      base::log::debug(kDataGatewayLog, "could not apply data-gateway socket priority", {{"error", ec.message()}});
    }
    return [relay, peer](HttpRequest request) { return relay_router(std::move(request), relay, peer); };
  };
  auto failed = [](bool timed_out, const std::string& error) {
    if (timed_out) {
      base::log::debug(kDataGatewayLog, "data-gateway TLS handshake timed out");
    } else {
      base::log::debug(kDataGatewayLog, "data-gateway TLS handshake failed", {{"error", error}});
    }
  };
  // The context of the CA current at accept; kept while the connection's TLS session lives,
  // as its verify callback reads the CA from it.
  const std::shared_ptr<const GatewayTlsContext> context = tls->context();
  // Named first: g++ 12 destroys temporaries holding captures inside a co_await expression twice.
  auto serving = serve_tls_http(std::move(socket), context->get(), config.handshake_timeout, options,
                                TlsAccepted(std::move(accepted)), TlsFailed(std::move(failed)));
  co_await std::move(serving);
}

// Publishes the bound port for one attempt and clears it when the attempt ends, however it
// ends.
class PublishedPort {
 public:
  // A null cell means nobody wants the port, and both constructor and destructor then do nothing.
  PublishedPort(link::GatewayBoundPort* cell, std::uint16_t port) : cell_(cell) {
    if (cell_ != nullptr) cell_->set(port);
  }
  ~PublishedPort() {
    if (cell_ != nullptr) cell_->set(0);
  }
  // A copy's destructor would set the port to 0 while the gateway is still listening.
  PublishedPort(const PublishedPort&) = delete;
  PublishedPort& operator=(const PublishedPort&) = delete;

 private:
  // Not owned; the settings held by the calling coroutine keep the cell alive for longer than the
  // attempt.
  link::GatewayBoundPort* cell_;
};

// Runs the server once and returns the reason it stopped as text for the log. The references are
// good for the whole run because serve_data_gateway owns both objects and awaits this directly.
// Credentials, CA and TLS context are built before the bind, so a bad file never opens the port.
asio::awaitable<std::string> run_gateway_attempt(const std::filesystem::path& dir, std::uint16_t port,
                                                 const DataGatewaySettings& settings) {
  auto credentials = co_await base::run_blocking([&dir] { return load_gateway_credentials(dir); });
  if (!credentials) co_return "no data-gateway identity on disk";
  auto leaf = build_server_leaf(credentials->cert_pem, credentials->key_pem);
  if (!leaf) co_return leaf.error();
  auto identity = co_await base::run_blocking([&dir] { return identity::load_identity(dir); });
  if (!identity) co_return "load worker identity: " + identity.error().message();
  auto verifier = build_worker_ca_verifier(identity->ca_pem);
  if (!verifier) co_return verifier.error();
  auto tls = GatewayTls::create(*leaf, *verifier);
  if (!tls) co_return tls.error();

  const auto executor = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec = listen_on_any(acceptor, port);
  if (ec) co_return fmt::format("bind 0.0.0.0:{}: {}", port, ec.message());
  // Asks the socket instead of reusing `port`: a configured 0 lets the system choose, and the real
  // number is what must be published.
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) co_return "inspect bound data gateway address: " + ec.message();
  // Declared after the acceptor and so destroyed before it: the published port is cleared before
  // the listening socket goes away.
  const PublishedPort published(settings.bound_port.get(), bound.port());

  // Made afresh for each attempt and filled completely before the accept loop starts, so no
  // request meets a null data token or node id.
  auto relay = std::make_shared<RelayState>();
  relay->manifest_path = core::manifest_path();
  relay->data_token.store(std::make_shared<const std::string>(credentials->data_token));
  if (credentials->metrics_scrape_token) {
    relay->metrics_scrape_token.store(std::make_shared<const std::string>(*credentials->metrics_scrape_token));
  }
  relay->source_node_id.store(std::make_shared<const std::string>(identity->meta.worker_id));
  relay->engine_connect_timeout = settings.engine_connect_timeout;
  relay->registry_routes = settings.registry_routes;
  relay->transfer_clearance = settings.transfer_clearance;
  // Starts from the same texts that were just installed, so the first reload round does not
  // replace an unchanged leaf or CA.
  Running running{*tls, relay, credentials->cert_pem, identity->ca_pem};
  // The reload loop has no exit of its own, so its task is tied to a local of this attempt.
  base::ScopedTask reload(base::spawn(executor, reload_gateway_credentials(dir, running)));
  base::log::info(kDataGatewayLog, "data gateway listening on https://0.0.0.0", {{"port", bound.port()}});

  const ListenerConfig& config = settings.listener;
  std::shared_ptr<GatewayTls> shared_tls = *tls;
  // Each connection receives its own shared pointers to the TLS state and relay, and its own copy
  // of the config, so none of them depends on this frame.
  ConnectionTask serve = [shared_tls, relay, config](tcp::socket socket, ConnectionSlot slot) {
    return serve_tls_connection(std::move(socket), std::move(slot), shared_tls, relay, config);
  };
  auto accepting = run_accept_loop(acceptor, config, "data_gateway", std::move(serve));
  co_await std::move(accepting);
  co_return "accept loop ended";
}

}  // namespace

// All or nothing for key, certificate and data token: one missing or blank file gives nothing. The
// metrics token alone may be absent. The certificate text is kept untrimmed, and the reload loop
// compares exactly this text.
std::optional<GatewayCredentials> load_gateway_credentials(const std::filesystem::path& dir) {
  auto key = link::read_data_gateway_key(dir);
  if (!key) return std::nullopt;
  auto cert = read_text(dir / link::kDataGatewayCertFile);
  if (!cert) return std::nullopt;
  auto token = read_trimmed(dir / link::kDataTokenFile);
  if (!token) return std::nullopt;
  return GatewayCredentials{std::move(*cert), std::move(*key), std::move(*token),
                            read_trimmed(dir / link::kMetricsScrapeTokenFile)};
}

std::optional<std::string> peer_worker_id(std::string_view certificate_der) {
  X509* cert = parse_der_certificate(certificate_der);
  if (cert == nullptr) return std::nullopt;
  std::optional<std::string> result;
  bool conflict = false;
  const int first = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1);
  // The second search starts after the first hit, so this holds only with exactly one SAN
  // extension.
  if (first >= 0 && X509_get_ext_by_NID(cert, NID_subject_alt_name, first) < 0) {
    auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509_get_ext(cert, first)));
    for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !conflict; ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type != GEN_URI) continue;
      const ASN1_STRING* uri = name->d.uniformResourceIdentifier;
      const std::string_view text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                                  static_cast<std::size_t>(ASN1_STRING_length(uri)));
      constexpr std::string_view kPrefix = "vrel://worker/";
      if (!text.starts_with(kPrefix)) continue;
      const std::string_view rest = text.substr(kPrefix.size());
      const auto question = rest.find('?');
      if (question == std::string_view::npos) continue;
      const std::string id = percent_decode(rest.substr(0, question));
      // Checked after decoding, so an escaped separator is caught as well: "a%2Fb" becomes "a/b"
      // and is refused.
      if (id.empty() || !base::is_valid_utf8(id) || id.find_first_of("/\\") != std::string::npos ||
          (result && *result != id)) {
        conflict = true;
        break;
      }
      result = id;
    }
    GENERAL_NAMES_free(names);
    if (names == nullptr) conflict = true;
  }
  X509_free(cert);
  if (conflict) return std::nullopt;
  return result;
}

// The first certificate in the PEM becomes the leaf and the rest its chain, in file order. Every
// early return drops `leaf`, whose destructor frees what has been collected so far.
std::expected<std::shared_ptr<const ServerLeaf>, std::string> build_server_leaf(std::string_view cert_pem,
                                                                                std::string_view key_pem) {
  const auto certificates = identity::parse_pem_certificates(cert_pem);
  if (certificates.empty()) return std::unexpected(std::string("no server cert in PEM"));
  const auto key = identity::parse_pem_private_key(key_pem);
  if (!key) return std::unexpected(std::string("server key not PKCS#8"));
  auto leaf = std::make_shared<ServerLeaf>();
  leaf->chain = sk_X509_new_null();
  for (std::size_t i = 0; i < certificates.size(); ++i) {
    X509* cert = parse_der_certificate(certificates[i]);
    if (cert == nullptr) return std::unexpected(identity::take_openssl_error("invalid server certificate"));
    if (i == 0) {
      leaf->cert = cert;
    } else {
      sk_X509_push(leaf->chain, cert);
    }
  }
  const auto* p = reinterpret_cast<const unsigned char*>(key->der.data());
  leaf->key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key->der.size()));
  if (leaf->key == nullptr) return std::unexpected(identity::take_openssl_error("invalid server key"));
  // Catches a mismatched pair here, where the caller can keep its old leaf, instead of in later
  // handshakes.
  if (X509_check_private_key(leaf->cert, leaf->key) != 1) {
    return std::unexpected(identity::take_openssl_error("server key does not match the certificate"));
  }
  return leaf;
}

// One bad certificate rejects the whole bundle, so a damaged file cannot install a partial set of
// anchors.
std::expected<std::shared_ptr<const WorkerCaVerifier>, std::string> build_worker_ca_verifier(std::string_view ca_pem) {
  const auto certificates = identity::parse_pem_certificates(ca_pem);
  if (certificates.empty()) return std::unexpected(std::string("no worker CA cert in PEM"));
  auto verifier = std::make_shared<WorkerCaVerifier>();
  verifier->store = X509_STORE_new();
  base::crypto::Sha256 fingerprint;
  for (const auto& der : certificates) {
    // Hashing follows bundle order, so the same certificates in another order give a different
    // fingerprint.
    fingerprint.update(der);
    X509* cert = parse_der_certificate(der);
    if (cert == nullptr) return std::unexpected("invalid worker CA: " + identity::take_openssl_error("bad certificate"));
    const int added = X509_STORE_add_cert(verifier->store, cert);
    // The store holds its own reference after a successful add, so ours is released whether or not
    // the add worked.
    X509_free(cert);
    if (added != 1) return std::unexpected("invalid worker CA: " + identity::take_openssl_error("rejected"));
  }
  // Intermediates in the bundle may end the chain, as a trust store of anchors does.
  X509_STORE_set_flags(verifier->store, X509_V_FLAG_PARTIAL_CHAIN);
  verifier->fingerprint = fingerprint.finish();
  return verifier;
}

std::expected<std::shared_ptr<GatewayTls>, std::string> GatewayTls::create(std::shared_ptr<const ServerLeaf> leaf,
                                                                          std::shared_ptr<const WorkerCaVerifier> ca) {
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<GatewayTls> tls(new GatewayTls());
  tls->set_leaf(std::move(leaf));
  if (auto made = tls->set_verifier(std::move(ca)); !made) return std::unexpected(made.error());
  return tls;
}

std::expected<void, std::string> GatewayTls::set_verifier(std::shared_ptr<const WorkerCaVerifier> ca) {
  // Everything is set on a context nobody else can see, and it is stored only as the last step. An
  // earlier return frees it and leaves the published context untouched.
  auto context = std::make_shared<GatewayTlsContext>();
  context->ca = std::move(ca);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return std::unexpected(identity::take_openssl_error("cannot create the TLS context"));
  context->ctx = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The peer's worker id is read once after the handshake, so the client must not be able to
  // present another certificate later on the same connection.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Without the flag that fails on a missing certificate, a client that sends none completes the
  // handshake and verify_client is not run for it.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Without a session id context a server that asks for client certificates refuses every
  // resumption ("session id context uninitialized"), and clients that reuse sessions fail
  // every second handshake.
  const std::string& id = context->ca->fingerprint;
  // OpenSSL refuses an id longer than its maximum, so the length is capped.
  if (SSL_CTX_set_session_id_context(ctx, reinterpret_cast<const unsigned char*>(id.data()),
                                     static_cast<unsigned int>(std::min<std::size_t>(id.size(), SSL_MAX_SID_CTX_LENGTH))) != 1) {
    return std::unexpected(identity::take_openssl_error("TLS session id context"));
  }
  // A raw pointer to the context object: serve_tls_connection holds a shared pointer to it, so a
  // CA swap cannot free it during a handshake.
  SSL_CTX_set_cert_verify_callback(ctx, &verify_client, context.get());
  // Passes the GatewayTls itself rather than a leaf, so a leaf swap needs no new context. The
  // connection's `tls` argument keeps it alive.
  SSL_CTX_set_cert_cb(ctx, &present_leaf, this);
  SSL_CTX_set_alpn_select_cb(ctx, &select_alpn, nullptr);
  // Prefer the hybrid post-quantum group where the library has it.
  if (SSL_CTX_set1_groups_list(ctx, "X25519MLKEM768:X25519:P-256:P-384") != 1) {
    // The refused list leaves an entry in the thread's error queue, which a later unrelated
    // OpenSSL call could report as its own.
    ERR_clear_error();
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384");
  }
  context_.store(std::move(context));
  return {};
}

GatewayTls::~GatewayTls() = default;

// Owns the settings and directory that each attempt borrows, so they must live in this frame.
asio::awaitable<void> serve_data_gateway(DataGatewaySettings settings) {
  if (!core::data_gateway_enabled()) {
    base::log::info(kDataGatewayLog, "data gateway disabled (VREL_DATA_GATEWAY=off)");
    co_return;
  }
  const std::filesystem::path dir = identity::identity_dir();
  // The handover variables are captured (and cleared) at start-up; ask the captured copy.
  const std::uint16_t port = update::gateway_listen_port();
  for (;;) {
    // Polls quietly every 3 seconds until the credentials load, so a node that has none yet does
    // not log a failure and restart each time.
    for (;;) {
      const bool present = co_await base::run_blocking([&dir] { return load_gateway_credentials(dir).has_value(); });
      if (present) break;
      co_await sleep_for(std::chrono::seconds(3));
    }
    // Any return leads to a restart, including an accept loop that simply ended. The 5-second
    // pause keeps a lasting fault, such as a port in use, from spinning.
    const std::string error = co_await run_gateway_attempt(dir, port, settings);
    base::log::error(kDataGatewayLog, "data gateway failed — restarting in 5s", {{"port", port}, {"error", error}});
    co_await sleep_for(std::chrono::seconds(5));
  }
}

}  // namespace quorvel::gateway
