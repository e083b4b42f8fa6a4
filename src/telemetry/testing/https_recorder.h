// Test helper: runs https_recorder.py (a loopback HTTPS server with a fresh
// self-signed certificate) for the lifetime of the object and reads back what
// it received. Header-only; used only by tests.
#ifndef ZORVEX_TELEMETRY_TESTING_HTTPS_RECORDER_H_
#define ZORVEX_TELEMETRY_TESTING_HTTPS_RECORDER_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "telemetry/telemetry_aggregator.h"

extern char** environ;

namespace zorvex::testing {

class HttpsRecorder {
 public:
  struct Request {
    std::string path;
    nlohmann::json headers;
    std::string body;
  };

  HttpsRecorder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zv-https.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    const std::string script =
        std::string(ZV_SOURCE_DIR) + "/src/telemetry/testing/https_recorder.py";
    std::vector<std::string> args = {"python3", script, dir_};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start the HTTPS recorder");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(dir_ + "/port")) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("recorder did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream(dir_ + "/port") >> port_;
  }

  ~HttpsRecorder() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    std::filesystem::remove_all(dir_);
  }

  HttpsRecorder(const HttpsRecorder&) = delete;
  HttpsRecorder& operator=(const HttpsRecorder&) = delete;

  // An endpoint that trusts this server's certificate, with the given retry pauses.
  internal::TelemetryEndpoint Endpoint(
      std::chrono::milliseconds first_wait = std::chrono::milliseconds(0),
      std::chrono::milliseconds second_wait = std::chrono::milliseconds(0)) const {
    internal::TelemetryEndpoint endpoint;
    endpoint.host = "127.0.0.1:" + std::to_string(port_);
    endpoint.ca_file = dir_ + "/cert.pem";
    endpoint.first_retry_wait = first_wait;
    endpoint.second_retry_wait = second_wait;
    return endpoint;
  }

  // The status code of every later response.
  void SetStatus(int status) {
    std::ofstream(dir_ + "/status.tmp") << status;
    std::filesystem::rename(dir_ + "/status.tmp", dir_ + "/status");
  }

  std::vector<Request> Requests() const {
    std::vector<Request> requests;
    std::ifstream in(dir_ + "/requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto record = nlohmann::json::parse(line);
      requests.push_back({record["path"], record["headers"], record["body"]});
    }
    return requests;
  }

  // Waits up to `timeout` for at least `count` requests and returns all of them.
  std::vector<Request> WaitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto requests = Requests();
    while (requests.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      requests = Requests();
    }
    return requests;
  }

 private:
  std::string dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

// A loopback port that is bound but never listened on, so connections to it are
// refused at once, for as long as the object lives.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot reserve a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  // With the shipped retry pauses unless told otherwise.
  internal::TelemetryEndpoint Endpoint() const {
    internal::TelemetryEndpoint endpoint;
    endpoint.host = "127.0.0.1:" + std::to_string(port_);
    return endpoint;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zorvex::testing

#endif  // ZORVEX_TELEMETRY_TESTING_HTTPS_RECORDER_H_
