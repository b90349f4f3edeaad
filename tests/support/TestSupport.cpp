#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "foundation/Dispatch.h"
#include "foundation/UserDefaults.h"

namespace testsupport {

SmallFileSystem::SmallFileSystem(std::string path, const std::string& size) : path_(std::move(path)) {
  std::error_code ec;
  std::filesystem::create_directories(path_, ec);
  if (::geteuid() != 0)
    skipReason_ = "needs root to mount a small file system";
  else if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) != 0)
    skipReason_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
  else
    mounted_ = true;
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

bool SmallFileSystem::remount(const std::string& size, bool readOnly) {
  unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
  return ::mount("tmpfs", path_.c_str(), "tmpfs", flags, ("size=" + size).c_str()) == 0;
}

std::int64_t SmallFileSystem::freeBytes() const {
  struct statvfs vfs {};
  if (::statvfs(path_.c_str(), &vfs) != 0) return -1;
  return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
}

int closedLocalPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 9;  // discard: nobody listens there either
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 9;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The value is copied because the setenv below may invalidate getenv's pointer. An empty
  // previous_ means the variable was unset, not that it was "".
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tidewell-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable buffer.
  char* made = ::mkdtemp(pattern.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// dir_ is declared before env_, so its path is ready here.
ScopedContainer::ScopedContainer() : env_("TIDEWELL_HOME", dir_.path() + "/home") {
  foundation::UserDefaults::resetStandardUserDefaults();
}

ScopedContainer::~ScopedContainer() {
  foundation::UserDefaults::resetStandardUserDefaults();
}

bool runMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return foundation::MainQueue::shared().runUntil(done, timeout);
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(interval, deadline - now));
  }
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string corpusDirectory() {
  std::error_code ec;
  const char* directory = TIDEWELL_SOURCE_DIR "/tests/data/corpus";
  return std::filesystem::is_directory(directory, ec) ? directory : "";
}

std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // "it's" becomes 'it'\''s': close the quotes, add an escaped quote, reopen them.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool returnsWithoutWaitingOnFIFO(const std::string& fifo, const std::function<void()>& call,
                                 std::chrono::milliseconds limit) {
  std::promise<void> done;
  auto returned = done.get_future();
  std::thread caller([&] {
    call();
    done.set_value();
  });
  bool inTime = returned.wait_for(limit) == std::future_status::ready;
  if (!inTime) {
    // An open of a FIFO waits for the other side's count to change, so a partner that comes and
    // goes at once releases it; what it reads then ends, what it writes gets EPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int partner = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (partner >= 0) ::close(partner);
  }
  caller.join();
  return inTime;
}

std::string runShell(const std::string& command, int* exitStatus) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    if (exitStatus) *exitStatus = -1;
    return output;
  }
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    output.append(buffer.data(), n);
  int rc = ::pclose(pipe);
  // pclose returns a wait status, which must be decoded first.
  if (exitStatus) *exitStatus = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return output;
}

}  // namespace testsupport
