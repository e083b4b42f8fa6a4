// Redis test support (tests only).
//
// - The shared test server's address comes from ZV_TEST_REDIS_HOST and
//   ZV_TEST_REDIS_PORT (set by `make test`, or by sourcing the file that
//   scripts/test_servers.sh writes); when they are missing, building a store
//   throws with a message saying so, so the test fails clearly.
// - MakeTestRedisKeystore builds a RedisKeystore for (index name, seed, role)
//   on that server. Tests running at the same time share the server, so each
//   test process takes its own random seed base (TestRedisSeed) and table.
// - RawRedis is a plain hiredis client for looking at and tampering with what a
//   store wrote; OwnRedisServer runs a private redis-server that a test may
//   freeze or kill.
// Not thread-safe.
#ifndef ZORVEX_BACKING_STORE_TESTING_REDIS_TEST_SUPPORT_H_
#define ZORVEX_BACKING_STORE_TESTING_REDIS_TEST_SUPPORT_H_

#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backing_store/redis_keystore.h"
#include "base/db_config.h"

namespace zorvex::testing {

using internal::backing_store::RedisKeystore;
using internal::backing_store::RedisTimeouts;
using internal::backing_store::StoreRole;

struct RedisAddress {
  std::string host;
  int port = 0;
};

inline RedisAddress TestRedisAddress() {
  const char* host = std::getenv("ZV_TEST_REDIS_HOST");
  const char* port = std::getenv("ZV_TEST_REDIS_PORT");
  if (host == nullptr || port == nullptr) {
    throw std::runtime_error(
        "ZV_TEST_REDIS_HOST / ZV_TEST_REDIS_PORT are not set: run the tests with `make test`, or "
        "`bash scripts/test_servers.sh start; source build/test-servers.env` first");
  }
  return {host, std::atoi(port)};
}

inline std::string RedisConnectionString(const RedisAddress& address, int db = 0,
                                         const std::string& extra = "") {
  return "host:" + address.host + ",port:" + std::to_string(address.port) +
         ",db:" + std::to_string(db) + extra;
}

// Random per process and different for each call, so that concurrent tests
// never share an identity or a table. Identities are seed + role, so seeds
// are spaced 16 apart.
inline uint64_t TestRedisSeed() {
  static std::mt19937_64 random(std::random_device{}());
  return random() & ~uint64_t{15};
}

inline std::string TestRedisTable() { return "zv_test_table_" + std::to_string(TestRedisSeed()); }

// One table per test process, so that stores built for one index share their
// configuration items and concurrent tests do not.
inline const std::string& ProcessRedisTable() {
  static const std::string table = TestRedisTable();
  return table;
}

inline zorvex::DBConfig TestRedisLocation(const std::string& table) {
  return zorvex::DBConfig(zorvex::Location::REDIS, table,
                          RedisConnectionString(TestRedisAddress()));
}

// The store kind's entry for suites run over every store kind.
inline std::unique_ptr<RedisKeystore> MakeTestRedisKeystore(const std::string& index_name,
                                                            uint64_t seed, StoreRole role) {
  return std::make_unique<RedisKeystore>(TestRedisLocation(ProcessRedisTable()), index_name, seed,
                                         role);
}

// A store's hash names, as the store writes them.
inline std::string IdentityBytes(uint64_t identity) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(identity >> (8 * i));
  return bytes;
}

struct ReplyDeleter {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

class RawRedis {
 public:
  explicit RawRedis(const RedisAddress& address)
      : context_(redisConnect(address.host.c_str(), address.port)) {
    if (context_ == nullptr || context_->err != 0) {
      throw std::runtime_error("RawRedis cannot connect to " + address.host + ":" +
                               std::to_string(address.port));
    }
  }
  ~RawRedis() { redisFree(context_); }
  RawRedis(const RawRedis&) = delete;
  RawRedis& operator=(const RawRedis&) = delete;

  Reply Command(const char* format, ...) {
    va_list args;
    va_start(args, format);
    Reply reply(static_cast<redisReply*>(redisvCommand(context_, format, args)));
    va_end(args);
    if (reply == nullptr) throw std::runtime_error("RawRedis: no reply");
    return reply;
  }

 private:
  redisContext* context_;
};

inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// A redis-server of the test's own on a free loopback port, answering once
// the constructor returns. `extra` arguments are appended (TLS settings);
// with `tls_port` the server listens for TLS only, and readiness is checked by
// connecting, not by PING.
class OwnRedisServer {
 public:
  explicit OwnRedisServer(std::vector<std::string> extra = {}, bool tls_only = false)
      : port_(FreeLoopbackPort()) {
    std::vector<std::string> args = {"redis-server", "--bind", "127.0.0.1", "--save", "",
                                     "--appendonly", "no"};
    args.push_back(tls_only ? "--tls-port" : "--port");
    args.push_back(std::to_string(port_));
    if (tls_only) args.insert(args.end(), {"--port", "0"});
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("cannot fork redis-server");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Accepting()) {
      if (std::chrono::steady_clock::now() > deadline) {
        Kill();
        throw std::runtime_error("redis-server did not start on port " + std::to_string(port_));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~OwnRedisServer() { Kill(); }
  OwnRedisServer(const OwnRedisServer&) = delete;
  OwnRedisServer& operator=(const OwnRedisServer&) = delete;

  RedisAddress address() const { return {"127.0.0.1", port_}; }

  // SIGSTOP: the server keeps its sockets open but answers nothing.
  void Freeze() { ::kill(pid_, SIGSTOP); }
  void Thaw() { ::kill(pid_, SIGCONT); }
  // SIGKILL: the kernel closes its connections.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool Accepting() const {
    redisContext* context = redisConnect("127.0.0.1", port_);
    const bool up = context != nullptr && context->err == 0;
    if (context != nullptr) redisFree(context);
    return up;
  }

  int port_;
  pid_t pid_ = -1;
};

}  // namespace zorvex::testing

#endif  // ZORVEX_BACKING_STORE_TESTING_REDIS_TEST_SUPPORT_H_
