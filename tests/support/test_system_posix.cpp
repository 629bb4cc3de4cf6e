// What the suites ask of the system: the environment, and child processes and
// loopback ports for the suites that start the tools and the binary (POSIX:
// fork and exec, signals, BSD sockets).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace snstock::testing {

int openHandles(const std::filesystem::path& file) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can close between the listing and this read; the error_code form then yields an
    // empty path instead of throwing.
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == file) ++n;
  }
  return n;
}

void setEnv(const std::string& name, const char* value) {
  if (value != nullptr) ::setenv(name.c_str(), value, 1);
  else ::unsetenv(name.c_str());
}

namespace {

// Starts argv[0] in a new process and returns its pid to the parent. execv does no PATH search, so
// argv must hold at least a path to the program.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& logFile,
            const std::filesystem::path& workDir) {
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The log opens before the chdir below: a relative logFile counts from the caller's directory,
    // but a relative argv[0] from workDir.
    if (!logFile.empty()) {
      int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
    }
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // _exit skips the atexit handlers and stdio buffers inherited from the test process. Status
    // 126 means the directory change failed, 127 the exec.
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// An exit status passes through; death by a signal becomes 128 plus its number, as in shells:
// SIGTERM (15) gives 143.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Polls waitpid until the child ends or `limit` passes.
bool reap(pid_t pid, std::chrono::milliseconds limit, int& status) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    // WNOHANG gives 0 while the child still runs, so even a zero limit checks once before giving
    // up.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    if (r < 0) return false;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::filesystem::path& logFile,
             const std::filesystem::path& workDir)
    : pid_(spawn(argv, logFile, workDir)) {}

Child::~Child() { stop(); }

int Child::stop() {
  // Once the child is reaped pid_ is -1, so a repeated stop, or the destructor after wait, returns
  // the kept status and signals no pid that the system may have reused.
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  int st = 0;
  if (!reap(pid_, std::chrono::seconds(10), st)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
  pid_ = -1;
  status_ = decode(st);
  return status_;
}

// On time-out this returns -1 and leaves the child running with pid_ intact, so the caller can
// wait again or call stop, as run does.
int Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return status_;
  int st = 0;
  if (!reap(pid_, limit, st)) return -1;
  pid_ = -1;
  status_ = decode(st);
  return status_;
}

int run(const std::vector<std::string>& argv, std::string& output,
        const std::filesystem::path& workDir, std::chrono::milliseconds limit) {
  TempDir tmp;
  auto log = tmp / "out.txt";
  Child c(argv, log, workDir);
  int status = c.wait(limit);
  if (status == -1) status = c.stop();
  output = readFile(log);
  return status;
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port; getsockname then reads the choice back.
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt takes a new socket, because POSIX leaves a socket's state unspecified after a
    // failed connect.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace snstock::testing
