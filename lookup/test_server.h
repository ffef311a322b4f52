// Test helpers for the lookup package: certificates made at run time, an
// HTTPS server on 127.0.0.1 with a scripted reply, and a capture of the plain
// log. Header-only, so that only the test binary compiles it.
//
// Locks here are std::mutex: the system's abseil is not instrumented for the
// thread sanitizer, which would then report races that are not there.
#ifndef KAVO_LOOKUP_TEST_SERVER_H_
#define KAVO_LOOKUP_TEST_SERVER_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace kavo::lookup::testutil {

// Ends the test program when a step of the fixture's set-up fails: nothing
// after it could be trusted.
inline void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stdout, "test set-up failed: %s\n", what);
  ERR_print_errors_fp(stdout);
  std::fflush(stdout);
  std::abort();
}

// Keeps every request of the tests on loopback: proxies named in the
// environment are forgotten. Also lets a peer that hangs up early surface as
// a failed write rather than as SIGPIPE.
inline void PrepareProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy",
                             "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
  });
}

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};

// A P-256 key and its certificate.
struct Identity {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key;
  std::unique_ptr<X509, CertDeleter> cert;
};

struct CertProfile {
  std::string common_name;
  // The subjectAltName value, e.g. "IP:127.0.0.1". Empty: none.
  std::string subject_alt_name;
  bool is_ca = false;
  // Validity, in seconds relative to now.
  long not_before = -3600;
  long not_after = 24 * 3600;
};

inline CertProfile CaProfile(std::string common_name) {
  CertProfile profile;
  profile.common_name = std::move(common_name);
  profile.is_ca = true;
  return profile;
}

// A server certificate; by default one for 127.0.0.1.
inline CertProfile ServerProfile(
    std::string common_name = "127.0.0.1",
    std::string subject_alt_name = "IP:127.0.0.1") {
  CertProfile profile;
  profile.common_name = std::move(common_name);
  profile.subject_alt_name = std::move(subject_alt_name);
  return profile;
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  Require(ext != nullptr, value);
  Require(X509_add_ext(cert, ext, -1) == 1, value);
  X509_EXTENSION_free(ext);
}

// Makes a certificate for `profile`, signed by `issuer`, or self-signed when
// `issuer` is null.
inline Identity MakeIdentity(const CertProfile& profile,
                             const Identity* issuer) {
  static std::atomic<long> serial{1};
  Identity id;
  id.key.reset(EVP_EC_gen("P-256"));
  Require(id.key != nullptr, "key generation");
  id.cert.reset(X509_new());
  X509* cert = id.cert.get();
  X509* signer_cert = issuer != nullptr ? issuer->cert.get() : cert;
  EVP_PKEY* signer_key = issuer != nullptr ? issuer->key.get() : id.key.get();

  Require(X509_set_version(cert, X509_VERSION_3) == 1, "version");
  Require(ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++) == 1,
          "serial");
  Require(
      X509_gmtime_adj(X509_getm_notBefore(cert), profile.not_before) != nullptr,
      "notBefore");
  Require(
      X509_gmtime_adj(X509_getm_notAfter(cert), profile.not_after) != nullptr,
      "notAfter");
  Require(X509_set_pubkey(cert, id.key.get()) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert);
  Require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(
                                         profile.common_name.c_str()),
                                     -1, -1, 0) == 1,
          "common name");
  Require(X509_set_issuer_name(cert, X509_get_subject_name(signer_cert)) == 1,
          "issuer");

  AddExtension(cert, signer_cert, NID_subject_key_identifier, "hash");
  if (profile.is_ca) {
    AddExtension(cert, signer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer_cert, NID_key_usage,
                 "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer_cert, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert, signer_cert, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert, signer_cert, NID_ext_key_usage, "serverAuth");
  }
  if (issuer != nullptr) {
    AddExtension(cert, signer_cert, NID_authority_key_identifier,
                 "keyid:always");
  }
  if (!profile.subject_alt_name.empty()) {
    AddExtension(cert, signer_cert, NID_subject_alt_name,
                 profile.subject_alt_name.c_str());
  }
  Require(X509_sign(cert, signer_key, EVP_sha256()) > 0, "signature");
  return id;
}

// Writes the certificate of `id` as PEM to `path`.
inline void WritePem(const Identity& id, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  Require(f != nullptr, "open PEM file");
  Require(PEM_write_X509(f, id.cert.get()) == 1, "write PEM");
  Require(std::fclose(f) == 0, "close PEM file");
}

// A certificate authority made for this test run, written as PEM to a
// temporary directory, and a server certificate for 127.0.0.1 it signed.
class TestPki {
 public:
  TestPki()
      : ca_(MakeIdentity(CaProfile("kavo test CA"), nullptr)),
        server_(MakeIdentity(ServerProfile(), &ca_)) {
    PrepareProcess();
    dir_ = ::testing::TempDir() + "kavo-lookup-XXXXXX";
    Require(::mkdtemp(dir_.data()) != nullptr, "mkdtemp");
    ca_file_ = dir_ + "/ca.pem";
    WritePem(ca_, ca_file_);
  }
  ~TestPki() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const Identity& ca() const { return ca_; }
  const Identity& server() const { return server_; }
  const std::string& ca_file() const { return ca_file_; }

 private:
  Identity ca_;
  Identity server_;
  std::string dir_;
  std::string ca_file_;
};

// A TCP socket bound to 127.0.0.1 at a port of the kernel's choice but not
// listening: connections to it are refused, and the port stays taken for
// the socket's lifetime so nothing else can start listening there.
class RefusingPort {
 public:
  RefusingPort() {
    PrepareProcess();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Require(fd_ >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Require(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0,
            "bind");
    socklen_t len = sizeof addr;
    Require(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
            "getsockname");
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  std::string url() const {
    return absl::StrCat("https://127.0.0.1:", port_, "/ip");
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// What the server does with each connection.
struct Reply {
  // Close the TCP connection as soon as it is accepted, before any TLS.
  bool close_on_accept = false;
  int status = 200;
  std::string body;
  // Announce more body bytes than are sent, then close.
  bool truncate_body = false;
};

inline Reply Answer(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

inline Reply TruncatedAnswer(std::string body) {
  Reply r = Answer(200, std::move(body));
  r.truncate_body = true;
  return r;
}

inline Reply HangUp() {
  Reply r;
  r.close_on_accept = true;
  return r;
}

// An HTTPS/1.1 server on 127.0.0.1 at a port of the kernel's choice, serving
// one connection at a time on its own thread. Safe for concurrent use.
class TlsServer {
 public:
  struct Connection {
    std::chrono::steady_clock::time_point accepted;
    // The request's head (request line and headers); empty when the TLS
    // handshake failed or no request came.
    std::string request;
  };

  TlsServer(const Identity& id, Reply reply) : reply_(std::move(reply)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    Require(ctx_ != nullptr, "SSL_CTX_new");
    Require(SSL_CTX_use_certificate(ctx_, id.cert.get()) == 1,
            "server certificate");
    Require(SSL_CTX_use_PrivateKey(ctx_, id.key.get()) == 1, "server key");

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Require(listen_fd_ >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Require(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr),
                   sizeof addr) == 0,
            "bind");
    Require(::listen(listen_fd_, 16) == 0, "listen");
    socklen_t len = sizeof addr;
    Require(::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr),
                          &len) == 0,
            "getsockname");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  ~TlsServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
    SSL_CTX_free(ctx_);
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::string url() const {
    return absl::StrCat("https://127.0.0.1:", port_, "/ip");
  }

  // Every connection accepted so far, in order. A connection is listed from
  // the moment it is accepted; its request is filled in before the reply is
  // written.
  std::vector<Connection> connections() const {
    std::lock_guard<std::mutex> l(mu_);
    return connections_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      size_t index;
      {
        std::lock_guard<std::mutex> l(mu_);
        connections_.push_back({std::chrono::steady_clock::now(), ""});
        index = connections_.size() - 1;
      }
      if (!reply_.close_on_accept) Handle(fd, index);
      ::close(fd);
    }
  }

  void Handle(int fd, size_t index) {
    // A client that stalls must not hang the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    Require(ssl != nullptr, "SSL_new");
    if (SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      connections_[index].request = head;
    }
    const size_t announced =
        reply_.body.size() + (reply_.truncate_body ? 20 : 0);
    const std::string response = absl::StrCat(
        "HTTP/1.1 ", reply_.status, " ", Reason(reply_.status),
        "\r\nContent-Type: text/plain\r\nContent-Length: ", announced,
        "\r\nConnection: close\r\n\r\n", reply_.body);
    size_t sent = 0;
    while (sent < response.size()) {
      const int n = SSL_write(ssl, response.data() + sent,
                              static_cast<int>(response.size() - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
  }

  static const char* Reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 404:
        return "Not Found";
      case 500:
        return "Internal Server Error";
      default:
        return "Other";
    }
  }

  const Reply reply_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Connection> connections_;  // guarded by mu_
  std::thread thread_;
};

// A one-shot event: Notify() once, wait from any thread.
class Notification {
 public:
  void Notify() {
    {
      std::lock_guard<std::mutex> l(mu_);
      notified_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return notified_; });
  }
  // Whether the event came within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, timeout, [this] { return notified_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;  // guarded by mu_
};

// Redirects file descriptor 2 to a temporary file for its lifetime, so the
// plain log's lines can be read back. Not thread-safe.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = ::testing::TempDir() + "kavo-stderr-XXXXXX";
    fd_ = ::mkstemp(path_.data());
    Require(fd_ >= 0, "mkstemp");
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    Require(saved_ >= 0 && ::dup2(fd_, STDERR_FILENO) >= 0, "dup2");
  }
  ~StderrCapture() {
    Restore();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Ends the capture and returns the captured lines with their leading
  // "YYYY/MM/DD HH:MM:SS " removed. A line without that prefix (anything not
  // written by the plain log) is returned whole, so it shows in a failure.
  std::vector<std::string> Lines() {
    Restore();
    std::ifstream in(path_);
    std::vector<std::string> lines;
    static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, kStamp)) line = m.suffix();
      lines.push_back(line);
    }
    return lines;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  std::string path_;
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace kavo::lookup::testutil

#endif  // KAVO_LOOKUP_TEST_SERVER_H_
