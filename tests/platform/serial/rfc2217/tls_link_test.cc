#include "platform/serial/rfc2217/tls_link.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/process.h"
#include "platform/time/clock.h"
#include "platform/trace/trace.h"
#include "support/test_ca.h"

namespace kavro {
namespace {

// The server's end of a socket pair: OpenSSL's own server with the test
// CA's certificate, driven step by step by the test.
class TlsServerEnd {
 public:
  TlsServerEnd(int fd, const TestCa& ca) : fd_(fd) {
    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_file(context_, ca.Cert("server").c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(context_, ca.Key("server").c_str(), SSL_FILETYPE_PEM);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
  }
  ~TlsServerEnd() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    close(fd_);
  }
  // In a thread of its own, while the client makes its handshake.
  bool Accept() { return SSL_accept(ssl_) == 1; }
  void Write(const std::string& text) {
    SSL_write(ssl_, text.data(), static_cast<int>(text.size()));
  }
  // Reads until |count| bytes came.
  std::string Read(size_t count) {
    std::string got;
    char buffer[4096];
    while (got.size() < count) {
      int n = SSL_read(ssl_, buffer, static_cast<int>(std::min(sizeof buffer, count - got.size())));
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
};

class TlsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    int server_fd = pair[1];
    // The server blocks; the client's end stays non-blocking, as the port's.
    int flags = 0;
    ASSERT_EQ(ioctl(server_fd, FIONBIO, &flags), 0);
    server_ = std::make_unique<TlsServerEnd>(server_fd, ca_);
    bool accepted = false;
    std::thread accept([&] { accepted = server_->Accept(); });
    TlsSettings settings;
    settings.ca = {ca_.Cert("ca"), "KAVRO_TLS_CA"};
    Result<std::unique_ptr<TlsLink>> made = TlsLink::Handshake(
        pair[0], kTlsServerName, settings, MonotonicNs() + kTlsHandshakeNs, exits_, trace_);
    accept.join();
    ASSERT_TRUE(made) << made.failure().reason;
    link_ = std::move(*made);
    ASSERT_TRUE(accepted);
  }

  // Receives until |count| bytes came, with |piece| at most a call, as the
  // port reads: a short read ends the reading unless the link holds more,
  // and then the socket is polled.
  std::string ReceiveAll(size_t count, size_t piece) {
    std::string got;
    std::vector<uint8_t> buffer(piece);
    while (got.size() < count) {
      ssize_t n = link_->Receive(buffer.data(), buffer.size());
      if (n > 0) got.append(reinterpret_cast<char*>(buffer.data()), static_cast<size_t>(n));
      if (n == static_cast<ssize_t>(piece) || link_->Pending()) continue;
      if (n == 0 || (n < 0 && errno != EAGAIN)) break;
      if (got.size() >= count) break;
      pollfd watch = {link_->fd(), POLLIN, 0};
      if (poll(&watch, 1, 5000) <= 0) break;
    }
    return got;
  }

  TestCa ca_;
  ExitChain exits_;
  Trace trace_;
  std::unique_ptr<TlsServerEnd> server_;
  std::unique_ptr<TlsLink> link_;
};

TEST_F(TlsLinkTest, NamesTheServerAndReadsRecordsInAnyPieces) {
  EXPECT_EQ(link_->peer().subject, std::string("CN=") + kTlsServerName);
  EXPECT_EQ(link_->peer().issuer, "CN=Kavro Test CA");
  EXPECT_FALSE(link_->peer().cipher.empty());
  // Three records at once, read a few bytes at a time: what the library has
  // decrypted already shows as pending, where a poll would not see it.
  server_->Write("ATZ\r\nOK\r\n");
  server_->Write(std::string(300, 'x'));
  server_->Write("the end\r\n");
  EXPECT_EQ(ReceiveAll(9 + 300 + 9, 4), "ATZ\r\nOK\r\n" + std::string(300, 'x') + "the end\r\n");
}

TEST_F(TlsLinkTest, CountsWhatTheServerHasNotHadYet) {
  // A server that reads nothing: whatever the link takes stays unsent.
  const std::string block(256, 'L');
  uint64_t taken = 0;
  for (int i = 0; i < 200; ++i) {
    ssize_t put = link_->Send(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    if (put < 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    taken += static_cast<uint64_t>(put);
  }
  ASSERT_GT(taken, 0u);
  EXPECT_EQ(link_->Unsent(), static_cast<long>(taken));
  // Once the server has read it all, nothing is outstanding. A record that
  // the socket took only in part goes out with the next calls.
  std::string read;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    read = server_->Read(static_cast<size_t>(taken));
    done = true;
  });
  while (!done) {
    link_->Send(nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  EXPECT_EQ(read, std::string(static_cast<size_t>(taken), 'L'));
  EXPECT_EQ(link_->Unsent(), 0);
}

}  // namespace
}  // namespace kavro
