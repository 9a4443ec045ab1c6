#pragma once

// A scripted HTTP/1.1 upstream on 127.0.0.1 (port 0) for tests: each accepted connection is
// served on its own thread with blocking I/O, so a handler can write raw bytes, pause on a
// Gate until the test side has seen them, or stall. Optional TLS with a certificate made in
// the test (TestPki).

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace vosh_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One-shot signal between the test and a handler thread. wait() gives up after a generous
// limit so that a fault shows as a failed test instead of a hang.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(std::string_view lower) const {
    for (const auto& [n, v] : headers) {
      if (n == lower) return v;
    }
    return std::nullopt;
  }
  std::size_t count(std::string_view lower) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += h.first == lower;
    return n;
  }
};

// A server certificate signed by a throw-away CA. `names` become DNS subject alternative
// names, or IP ones when they parse as IP addresses.
struct TestPki {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;

  static TestPki make(const std::vector<std::string>& names) {
    TestPki pki;
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* ca = build(ca_key, ca_key, nullptr, "vosh test CA", {}, true);
    X509* cert = build(key, ca_key, ca, "vosh test server", names, false);
    pki.ca_pem = pem(ca);
    pki.cert_pem = pem(cert);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    pki.key_pem = bio_text(b);
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(ca_key);
    return pki;
  }

  // Writes the CA to `path` for the client to trust.
  void write_ca(const std::filesystem::path& path) const { std::ofstream(path) << ca_pem; }

 private:
  static std::string bio_text(BIO* b) {
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return out;
  }
  static std::string pem(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    return bio_text(b);
  }
  static void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  static X509* build(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const std::string& cn,
                     const std::vector<std::string>& names, bool is_ca) {
    static std::atomic<long> serial{1};
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    if (is_ca) {
      add_ext(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      std::string san;
      for (const auto& n : names) {
        boost::system::error_code ec;
        (void)asio::ip::make_address(n, ec);
        san += (san.empty() ? "" : ",") + std::string(ec ? "DNS:" : "IP:") + n;
      }
      add_ext(x, issuer, NID_subject_alt_name, san);
      add_ext(x, issuer, NID_basic_constraints, "CA:FALSE");
    }
    X509_sign(x, signer, EVP_sha256());
    return x;
  }
};

// The handler's side of one connection.
class UpstreamConn {
 public:
  virtual ~UpstreamConn() = default;
  virtual void write(std::string_view bytes) = 0;
  // Reads the next request on the connection; nullopt at EOF or error.
  virtual std::optional<ReceivedRequest> next_request() = 0;
  // Raw bytes after the last request (for a tunnel); 0 at EOF.
  virtual std::size_t read_some(char* data, std::size_t size) = 0;
  // Half-closes the sending side (the peer reads EOF).
  virtual void shutdown_send() = 0;
  // Ends the connection after the handler returns (no further request is read).
  void close_after() { close_ = true; }
  // Holds the exchange open until the daemon closes its side, then ends it.
  void wait_for_peer_close() {
    char byte;
    while (read_some(&byte, 1) > 0) {
    }
    close_after();
  }
  bool closing() const { return close_; }

 private:
  bool close_ = false;
};

class FakeUpstream {
 public:
  using Handler = std::function<void(UpstreamConn&, const ReceivedRequest&)>;

  explicit FakeUpstream(Handler handler, const TestPki* tls = nullptr)
      : handler_(std::move(handler)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (tls != nullptr) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(tls->cert_pem));
      tls_->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~FakeUpstream() {
    stopping_ = true;
    boost::system::error_code ec;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_.close(ec);
    accept_thread_.join();
    {
      std::lock_guard lock(mu_);
      for (auto [id, fd] : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }
  int accepted() const { return accepted_.load(); }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Waits until `n` requests have arrived.
  bool wait_requests(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return closed_cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
  }

  // Waits until `n` connections have been closed by this side.
  bool wait_closed(int n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return closed_cv_.wait_for(lock, limit, [&] { return closed_ >= n; });
  }

  // Unblocks every connection thread (e.g. one stalled in a handler's read).
  void drop_connections() {
    std::lock_guard lock(mu_);
    for (auto [id, fd] : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  template <class Stream>
  class ConnOf final : public UpstreamConn {
   public:
    ConnOf(Stream& s, FakeUpstream& owner) : s_(s), owner_(owner) {}
    void write(std::string_view bytes) override {
      boost::system::error_code ec;
      asio::write(s_, asio::buffer(bytes), ec);
    }
    std::size_t read_some(char* data, std::size_t size) override {
      if (buf_.size() > 0) {
        std::size_t n = asio::buffer_copy(asio::buffer(data, size), buf_.data());
        buf_.consume(n);
        return n;
      }
      boost::system::error_code ec;
      return s_.read_some(asio::buffer(data, size), ec);
    }
    void shutdown_send() override {
      ::shutdown(beast::get_lowest_layer(s_).native_handle(), SHUT_WR);
    }
    std::optional<ReceivedRequest> next_request() override {
      http::request_parser<http::string_body> p;
      p.body_limit(64 * 1024 * 1024);
      boost::system::error_code ec;
      http::read(s_, buf_, p, ec);
      if (ec) return std::nullopt;
      auto& m = p.get();
      ReceivedRequest r;
      r.method = std::string(m.method_string());
      r.target = std::string(m.target());
      for (const auto& f : m) {
        std::string n(f.name_string());
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers.emplace_back(n, std::string(f.value()));
      }
      r.body = m.body();
      std::lock_guard lock(owner_.mu_);
      owner_.requests_.push_back(r);
      owner_.closed_cv_.notify_all();
      return r;
    }

   private:
    Stream& s_;
    FakeUpstream& owner_;
    beast::flat_buffer buf_;
  };

  void accept_loop() {
    while (!stopping_) {
      boost::system::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec) return;
      int id = ++accepted_;
      std::lock_guard lock(mu_);
      fds_[id] = sock.native_handle();
      threads_.emplace_back([this, id, s = std::move(sock)]() mutable { serve(std::move(s), id); });
    }
  }

  void serve(tcp::socket sock, int id) {
    serve_on(sock);
    // Unregister before the socket closes, so a shutdown never hits a reused descriptor.
    std::lock_guard lock(mu_);
    fds_.erase(id);
    sock.close();
    ++closed_;
    closed_cv_.notify_all();
  }

  void serve_on(tcp::socket& sock) {
    if (tls_) {
      asio::ssl::stream<tcp::socket&> tls(sock, *tls_);
      boost::system::error_code ec;
      tls.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      ConnOf<asio::ssl::stream<tcp::socket&>> conn(tls, *this);
      run(conn);
    } else {
      ConnOf<tcp::socket> conn(sock, *this);
      run(conn);
    }
  }

  void run(UpstreamConn& conn) {
    while (!conn.closing()) {
      auto req = conn.next_request();
      if (!req) return;
      handler_(conn, *req);
    }
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<asio::ssl::context> tls_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  std::map<int, int> fds_;
  int closed_ = 0;
  std::condition_variable closed_cv_;
  std::vector<std::thread> threads_;
  std::vector<ReceivedRequest> requests_;
};

// A complete response with a content-length body.
inline std::string http_response(int status, std::string_view body,
                                 std::string_view extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extra_headers) + "\r\n" + std::string(body);
}

// One chunk of a chunked body.
inline std::string http_chunk(std::string_view data) {
  char len[32];
  std::snprintf(len, sizeof len, "%zx\r\n", data.size());
  return std::string(len) + std::string(data) + "\r\n";
}

}  // namespace vosh_test
