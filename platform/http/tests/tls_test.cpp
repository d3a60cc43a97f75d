/*
 * Checks that the HTTP client refuses a server whose certificate it has no reason to trust. The
 * listener builds a key, a certificate and a TLS context, opens a loopback port and starts a
 * thread that serves one connection. The test sends a request to that port through the fixture's
 * client, then inspects the error and the listener's record of the handshake. The listener's
 * destructor joins the thread before the socket is closed.
 */
#include "platform/http/tests/test_support.hpp"

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

namespace http_test {
namespace {

using ::testing::HasSubstr;

// A TLS listener on a loopback port with a freshly made self-signed certificate for
// "localhost": a client that checks its peer must refuse it. It takes one connection, tries the
// handshake and records whether it succeeded.
class SelfSignedTlsListener {
 public:
  SelfSignedTlsListener() {
    key_.reset(EVP_EC_gen("P-256"));
    cert_.reset(X509_new());
    // X.509 stores the version as one less than its number: 2 means version 3.
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    // Valid from an hour ago to an hour ahead, so the dates give the client no reason to refuse;
    // the issuer does.
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600);
    X509_set_pubkey(cert_.get(), key_.get());
    X509_NAME* name = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                               -1, 0);
    // Issuer equals subject, which makes the certificate self-signed. The fields must be complete
    // before the signature, which covers them.
    X509_set_issuer_name(cert_.get(), name);
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
    context_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(context_.get(), cert_.get());
    SSL_CTX_use_PrivateKey(context_.get(), key_.get());

    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    // The address left the port at 0, so the kernel chose a free one; it is read back here.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, as the thread uses fd_ and context_.
    thread_ = std::thread([this] { serve_one(); });
  }

  ~SelfSignedTlsListener() {
    // Joined before the close, since the thread polls and accepts on fd_.
    thread_.join();
    ::close(fd_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] bool handshake_completed() const { return handshake_completed_.load(); }

 private:
  void serve_one() {
    pollfd p{fd_, POLLIN, 0};
    // With no connection in ten seconds the thread ends, so a client that never connects cannot
    // block the join forever.
    if (::poll(&p, 1, 10'000) != 1) return;
    const int connection = ::accept(fd_, nullptr, nullptr);
    if (connection < 0) return;
    SSL* ssl = SSL_new(context_.get());
    SSL_set_fd(ssl, connection);
    handshake_completed_ = SSL_accept(ssl) == 1;
    SSL_free(ssl);
    ::close(connection);
  }

  struct FreeKey {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct FreeCert {
    void operator()(X509* c) const { X509_free(c); }
  };
  struct FreeContext {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  std::unique_ptr<EVP_PKEY, FreeKey> key_;
  std::unique_ptr<X509, FreeCert> cert_;
  std::unique_ptr<SSL_CTX, FreeContext> context_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> handshake_completed_{false};
  std::thread thread_;
};

TEST_F(HttpTest, UntrustedServerCertificateIsRefused) {
  SelfSignedTlsListener listener;
  const auto result = run(client.get(fmt::format("https://localhost:{}/rpc?api-key=k3y", listener.port())));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), http::HttpErrorKind::connect);
  // The parenthesis closes right after the port: the path and the key in the query are not part of
  // the quoted URL.
  EXPECT_THAT(result.error().message(),
              HasSubstr(fmt::format("connection failed for url (https://localhost:{}): ", listener.port())));
  EXPECT_THAT(result.error().message(), HasSubstr("SSL certificate problem"));
  EXPECT_FALSE(listener.handshake_completed());
}

}  // namespace
}  // namespace http_test
