// PrivatePostgresServer (tests only): a PostgreSQL server of one test's own,
// on a free loopback port, in a fresh data directory, so that the test may
// stop and restart it without disturbing the shared test server. Needs the
// server binaries (ZV_TEST_PG_BIN, set by the test command, else the newest
// installed); run as root, the server runs as user postgres. Stopped and
// removed when the object goes. Not thread-safe.
#ifndef ZORVEX_BACKING_STORE_TESTING_PRIVATE_POSTGRES_SERVER_H_
#define ZORVEX_BACKING_STORE_TESTING_PRIVATE_POSTGRES_SERVER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace zorvex::internal::backing_store {

class PrivatePostgresServer {
 public:
  PrivatePostgresServer() {
    const char* bin = std::getenv("ZV_TEST_PG_BIN");
    bin_ = bin != nullptr ? bin : "";
    if (bin_.empty()) return;
    char dir[] = "/tmp/zorvex-private-pg.XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    port_ = FreePort();
    as_postgres_ = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    if (::geteuid() == 0) Run("chown postgres " + dir_);
    Run(as_postgres_ + bin_ + "/initdb -D " + dir_ + "/data -U postgres -A trust --no-sync > " +
        dir_ + "/init.log 2>&1");
    Start();
  }
  ~PrivatePostgresServer() {
    if (dir_.empty()) return;
    std::system((Ctl("-m immediate stop") + " > /dev/null 2>&1").c_str());
    std::system(("rm -rf " + dir_).c_str());
  }
  PrivatePostgresServer(const PrivatePostgresServer&) = delete;
  PrivatePostgresServer& operator=(const PrivatePostgresServer&) = delete;

  // False when no server binaries were named (the test should skip).
  bool available() const { return !dir_.empty(); }
  std::string dsn() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres";
  }

  void Start() {
    Run(Ctl("-w -t 60 -l " + dir_ + "/server.log -o '-c listen_addresses=127.0.0.1 -p " +
            std::to_string(port_) + " -k " + dir_ + " -c fsync=off' start") +
        " > /dev/null");
  }
  // A fast shutdown: open connections are told to go, data is kept.
  void Stop() { Run(Ctl("-w -m fast stop") + " > /dev/null"); }
  void Restart() {
    Stop();
    Start();
  }

 private:
  static int FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
  }
  std::string Ctl(const std::string& args) const {
    return as_postgres_ + bin_ + "/pg_ctl -D " + dir_ + "/data " + args;
  }
  static void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  std::string bin_;
  std::string dir_;
  std::string as_postgres_;
  int port_ = 0;
};

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_TESTING_PRIVATE_POSTGRES_SERVER_H_
