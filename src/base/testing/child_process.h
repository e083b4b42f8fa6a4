// ChildProcess (tests only): runs a program in a process of its own and reads
// its standard output line by line, so a test can exercise what only several
// processes show (locks between processes, a crash mid-write). The child is
// started with fork and exec, nothing else in between, so it is safe in a
// test binary that already runs threads. Killed and reaped when the object
// goes; one thread at a time.
#ifndef ZORVEX_BASE_TESTING_CHILD_PROCESS_H_
#define ZORVEX_BASE_TESTING_CHILD_PROCESS_H_

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvex::testing {

// The account tests drop to when they must run without root's rights.
inline constexpr uid_t kNobodyId = 65534;

class ChildProcess {
 public:
  // argv[0] is the program's path. With `as_nobody` (only possible as root)
  // the child gives up root's rights before it starts the program.
  explicit ChildProcess(const std::vector<std::string>& argv, bool as_nobody = false) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int fds[2];
    // Close-on-exec, so later children do not hold this pipe open.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      if (as_nobody &&
          (setgroups(0, nullptr) != 0 || setgid(kNobodyId) != 0 || setuid(kNobodyId) != 0)) {
        _exit(126);
      }
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    output_ = fdopen(fds[0], "r");
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (output_ != nullptr) fclose(output_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of the child's output without its newline; nothing once the
  // child has closed its output.
  std::optional<std::string> ReadLine() {
    char* line = nullptr;
    size_t capacity = 0;
    const ssize_t length = getline(&line, &capacity, output_);
    std::optional<std::string> result;
    if (length >= 0) {
      result.emplace(line, static_cast<size_t>(length));
      if (!result->empty() && result->back() == '\n') result->pop_back();
    }
    free(line);
    return result;
  }
  // Every line still to come.
  std::vector<std::string> ReadAll() {
    std::vector<std::string> lines;
    while (auto line = ReadLine()) lines.push_back(*line);
    return lines;
  }
  void Kill(int signal) { kill(pid_, signal); }
  // Waits for the child to end and returns its wait status.
  int Wait() {
    int status = 0;
    if (pid_ > 0) {
      waitpid(pid_, &status, 0);
      pid_ = -1;
      status_ = status;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
  int status_ = 0;
};

}  // namespace zorvex::testing

#endif  // ZORVEX_BASE_TESTING_CHILD_PROCESS_H_
