// Redis over TLS. Where hiredis has its OpenSSL add-on, against a real
// redis-server listening for TLS only, with a certificate authority, server
// and client certificates made by `openssl` here; without it, asking for TLS
// must fail before any connection is made, never fall back to plain text.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "backing_store/redis_keystore.h"
#include "backing_store/testing/redis_test_support.h"
#include "base/testing/exception_message.h"
#include "base/testing/log_capture.h"

namespace zorvex::internal::backing_store {
namespace {

std::string Message(const zorvex::DBConfig& location) {
  return zorvex::testing::MessageOf<std::runtime_error>(
      [&] { RedisKeystore store(location, "idx", 1, StoreRole::kData); });
}

#ifdef ZV_HAVE_HIREDIS_SSL

zorvex::DBConfig TlsLocation(int port, const std::string& tls) {
  return zorvex::DBConfig(zorvex::Location::REDIS, "t",
                          "host:127.0.0.1,port:" + std::to_string(port) + ",db:0,ssl:true" + tls);
}

// A scratch directory with ca.crt, server.{crt,key}, client.{crt,key} and a
// second, unrelated authority other-ca.crt; removed on destruction.
class TestCertificates {
 public:
  TestCertificates() {
    char dir[] = "/tmp/zv_redis_tls_XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    Run("openssl req -x509" + key + " -keyout ca.key -out ca.crt -days 2 -subj /CN=zv-test-ca");
    Run("openssl req -x509" + key +
        " -keyout other-ca.key -out other-ca.crt -days 2 -subj /CN=zv-other-ca");
    Run("printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > server.ext");
    for (const char* who : {"server", "client"}) {
      const std::string name(who);
      Run("openssl req" + key + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=zv-" +
          name);
      Run("openssl x509 -req -in " + name + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -out " +
          name + ".crt -days 2" + (name == "server" ? " -extfile server.ext" : ""));
    }
  }
  ~TestCertificates() { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string& file) const { return dir_ + "/" + file; }

 private:
  void Run(const std::string& command) const {
    const std::string line = "cd '" + dir_ + "' && " + command + " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
  std::string dir_;
};

TEST(RedisKeystoreTls, TalksToATlsOnlyServer) {
  zorvex::LogCapture log;
  TestCertificates certs;
  zorvex::testing::OwnRedisServer server(
      {"--tls-cert-file", certs.path("server.crt"), "--tls-key-file", certs.path("server.key"),
       "--tls-ca-cert-file", certs.path("ca.crt"), "--tls-auth-clients", "yes"},
      /*tls_only=*/true);
  const int port = server.address().port;
  const std::string client =
      ",cert:" + certs.path("client.crt") + ",key:" + certs.path("client.key");

  RedisKeystore store(TlsLocation(port, ",ca_cert:" + certs.path("ca.crt") + client), "idx", 1,
                      StoreRole::kData);
  store.PushItem(7, {1, 2, 3});
  EXPECT_EQ(store.GetItem(7), (Bytes{1, 2, 3}));
  EXPECT_TRUE(store.PushMap(1, {9}, 2, 0));
  EXPECT_EQ(store.GetMap(1, 2), std::make_pair(Bytes{9}, uint64_t{1}));

  // The server is checked against the authority given, not trusted blindly.
  EXPECT_EQ(Message(TlsLocation(port, ",ca_cert:" + certs.path("other-ca.crt") + client)),
            "SSL configuration failed: Failed to initiate SSL connection to Redis");
  const std::string missing = Message(TlsLocation(port, ",ca_cert:/nonexistent/ca.crt" + client));
  EXPECT_EQ(missing.rfind("SSL configuration failed: Failed to create Redis SSL context: ", 0), 0u)
      << missing;
  // Plain text to a TLS-only server gets nowhere.
  const std::string plain = Message(zorvex::DBConfig(
      zorvex::Location::REDIS, "t", "host:127.0.0.1,port:" + std::to_string(port) + ",db:0"));
  EXPECT_EQ(plain.rfind("Failed to select Redis database (db=0): ", 0), 0u) << plain;
}

#else  // !ZV_HAVE_HIREDIS_SSL

TEST(RedisKeystoreTls, RefusedBeforeConnectingWhereTlsIsNotBuiltIn) {
  // A listening socket of our own shows whether any connection was attempted.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  for (const char* ssl : {"true", "1"}) {
    const std::string dsn =
        "host:127.0.0.1,port:" + std::to_string(port) + ",db:0,ssl:" + std::string(ssl);
    EXPECT_EQ(Message(zorvex::DBConfig(zorvex::Location::REDIS, "t", dsn)),
              "SSL configuration failed: TLS is not available in this build");
  }
  EXPECT_EQ(::accept(listener, nullptr, nullptr), -1);
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  ::close(listener);
}

#endif  // ZV_HAVE_HIREDIS_SSL

}  // namespace
}  // namespace zorvex::internal::backing_store
