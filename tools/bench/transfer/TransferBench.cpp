// Measures a background session's download of one large file from the local server, over HTTP
// and over HTTPS, against the curl command line fetching the same file: wall time, CPU time (the
// service's plus this client's, against curl's) and the service's peak resident memory. Then ten
// downloads at once, with the work done on the session's delegate queue. The server runs as a
// separate process so that its own work is counted for neither side.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Container.h"
#include "foundation/Posix.h"
#include "net/URLSession.h"
#include "net/URLSessionConfiguration.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct ServerProcess {
  pid_t pid = 0;
  int httpsPort = 0;
  int httpPort = 0;
  std::string caFile;
};

ServerProcess startServer(const std::string& workDir) {
  ServerProcess server;
  std::string catalog = workDir + "/catalog";
  std::filesystem::create_directories(catalog);
  std::string portFile = workDir + "/ports";
  std::string executable = TIDEWELL_TESTSERVER_EXECUTABLE;
  std::string a1 = "--catalog", a2 = "--port-file";
  char* argv[] = {executable.data(), a1.data(), catalog.data(), a2.data(), portFile.data(), nullptr};
  if (posix_spawn(&server.pid, executable.c_str(), nullptr, nullptr, argv, environ) != 0) return {};
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    std::ifstream in(portFile);
    if (in >> server.httpsPort >> server.httpPort >> server.caFile) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

struct Measure {
  double wall = 0;
  double cpu = 0;
  double clientCpu = 0;
  long peakKiB = 0;
  std::uintmax_t bytes = 0;
  double syncWall = 0;  // curl only: flushing its output afterwards
};

Measure runCurl(const std::string& url, const std::string& caFile, const std::string& out) {
  std::string curl = "curl", s = "-sS", o = "-o", ca = "--cacert";
  std::vector<char*> argv = {curl.data(),
                             s.data(),
                             o.data(),
                             const_cast<char*>(out.c_str()),
                             ca.data(),
                             const_cast<char*>(caFile.c_str()),
                             const_cast<char*>(url.c_str()),
                             nullptr};
  Measure m;
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return m;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  m.wall = seconds(Clock::now() - start);
  m.cpu = cpuSeconds(usage);
  m.peakKiB = usage.ru_maxrss;
  std::error_code ec;
  m.bytes = std::filesystem::file_size(out, ec);
  // The service hands a file over only once it is on disk; curl leaves it in the page cache.
  // The time to make curl's file as durable is measured apart, as a fair comparison.
  foundation::FileDescriptor fd(::open(out.c_str(), O_RDONLY | O_CLOEXEC));
  auto syncStart = Clock::now();
  if (fd) ::fdatasync(fd.get());
  fd.reset();
  m.syncWall = seconds(Clock::now() - syncStart);
  return m;
}

pid_t servicePid() {
  std::string path = foundation::Container::transferPath() + "/service.sock";
  foundation::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path - 1));
  pid_t pid = 0;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length);
    pid = credentials.pid;
  }
  return pid;
}

// utime + stime of a process in seconds, and its peak resident set in KiB.
std::pair<double, long> processUsage(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  double cpu = 0;
  std::size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field)
      values.push_back(field);
    if (values.size() > 12)
      cpu = (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  long peak = 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
  return {cpu, peak};
}

class BenchDelegate final : public net::URLSessionDownloadDelegate {
 public:
  explicit BenchDelegate(std::string outDir) : outDir_(std::move(outDir)) {}

  void URLSessionDownloadTaskDidWriteData(const std::shared_ptr<net::URLSession>&,
                                          const std::shared_ptr<net::URLSessionDownloadTask>&, std::int64_t,
                                          std::int64_t written, std::int64_t expected) override {
    auto start = Clock::now();
    // What the application's progress callback does: a fraction and a hop to the main thread.
    volatile double fraction =
        expected > 0 ? static_cast<double>(written) / static_cast<double>(expected) : 0;
    (void)fraction;
    callbacks_++;
    work_ += Clock::now() - start;
  }
  void URLSessionDownloadTaskDidFinishDownloadingToURL(
      const std::shared_ptr<net::URLSession>&, const std::shared_ptr<net::URLSessionDownloadTask>& task,
      const foundation::URL& location) override {
    auto start = Clock::now();
    std::string destination = outDir_ + "/bg-" + std::to_string(task->taskIdentifier());
    std::error_code ec;
    std::filesystem::rename(location.fileSystemPath(), destination, ec);
    bytes_ += std::filesystem::file_size(destination, ec);
    callbacks_++;
    work_ += Clock::now() - start;
  }
  void URLSessionTaskDidCompleteWithError(const std::shared_ptr<net::URLSession>&,
                                          const std::shared_ptr<net::URLSessionTask>&,
                                          const foundation::ErrorRef& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error) std::fprintf(stderr, "download failed: %s\n", error->description().c_str());
    ++ended_;
    condition_.notify_all();
  }
  void waitForEnds(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [&] { return ended_ >= count; });
  }
  std::uintmax_t bytes() const { return bytes_; }
  long callbacks() const { return callbacks_; }
  double workSeconds() const { return seconds(work_); }

 private:
  std::string outDir_;
  std::mutex mutex_;
  std::condition_variable condition_;
  int ended_ = 0;
  std::uintmax_t bytes_ = 0;
  long callbacks_ = 0;
  Clock::duration work_{};
};

struct SessionRun {
  Measure measure;
  long callbacks = 0;
  double delegateWork = 0;
};

SessionRun runSession(const std::string& workDir, const std::string& name,
                      const std::vector<std::string>& urls) {
  std::string home = workDir + "/home-" + name;
  std::filesystem::create_directories(home);
  ::setenv("TIDEWELL_HOME", home.c_str(), 1);
  auto delegate = std::make_shared<BenchDelegate>(workDir);
  auto session = net::URLSession::sessionWithConfiguration(
      net::URLSessionConfiguration::backgroundSessionConfiguration("org.example.bench." + name), delegate,
      nullptr);
  // Wait for the service to be up, so that its start is not counted.
  {
    std::mutex mutex;
    std::condition_variable condition;
    bool answered = false;
    session->getTasksWithCompletionHandler([&](auto, auto, auto) {
      std::lock_guard<std::mutex> lock(mutex);
      answered = true;
      condition.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [&] { return answered; });
  }
  pid_t service = servicePid();
  auto [cpuBefore, peakBefore] = processUsage(service);
  (void)peakBefore;
  rusage selfBefore{};
  ::getrusage(RUSAGE_SELF, &selfBefore);
  auto start = Clock::now();
  for (const auto& url : urls)
    session->downloadTaskWithURL(*foundation::URL::URLWithString(url))->resume();
  delegate->waitForEnds(static_cast<int>(urls.size()));
  SessionRun run;
  run.measure.wall = seconds(Clock::now() - start);
  auto [cpuAfter, peak] = processUsage(service);
  rusage selfAfter{};
  ::getrusage(RUSAGE_SELF, &selfAfter);
  run.measure.clientCpu = cpuSeconds(selfAfter) - cpuSeconds(selfBefore);
  run.measure.cpu = (cpuAfter - cpuBefore) + run.measure.clientCpu;
  run.measure.peakKiB = peak;
  run.measure.bytes = delegate->bytes();
  run.callbacks = delegate->callbacks();
  run.delegateWork = delegate->workSeconds();
  session.reset();
  ::kill(service, SIGTERM);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 1ull << 30;
  std::uint64_t concurrentSize = 64ull << 20;
  int repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--size") == 0) size = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--concurrent-size") == 0)
      concurrentSize = std::strtoull(argv[i + 1], nullptr, 10);
  }
  ::signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/tidewell-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  std::string workDir = pattern;
  ServerProcess server = startServer(workDir);
  if (server.pid == 0) {
    std::fprintf(stderr, "cannot start the test server\n");
    return 1;
  }
  ::setenv("TIDEWELL_CA_FILE", server.caFile.c_str(), 1);
  ::setenv("TIDEWELL_TRANSFER_IDLE_MS", "20000", 1);

  std::printf("median of %d interleaved runs each\n", repeat);
  std::printf("%-6s %-18s %9s %9s %11s %12s %s\n", "scheme", "client", "wall s", "CPU s", "peak MiB", "MiB/s",
              "bytes");
  std::string path = "/media/bench.bin?size=" + std::to_string(size) + "&seed=9";
  for (const char* scheme : {"http", "https"}) {
    int port = std::strcmp(scheme, "http") == 0 ? server.httpPort : server.httpsPort;
    std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
    // Interleaved runs, each side's median by wall time, so that a busy moment of the machine
    // does not fall on one side only.
    std::vector<Measure> curls;
    std::vector<SessionRun> runs;
    for (int r = 0; r < repeat; ++r) {
      curls.push_back(runCurl(url, server.caFile, workDir + "/curl.out"));
      std::filesystem::remove(workDir + "/curl.out");
      runs.push_back(runSession(workDir, std::string(scheme) + std::to_string(r), {url}));
      for (const auto& entry : std::filesystem::directory_iterator(workDir))
        if (entry.path().filename().string().rfind("bg-", 0) == 0) std::filesystem::remove(entry.path());
    }
    std::sort(curls.begin(), curls.end(), [](const Measure& a, const Measure& b) { return a.wall < b.wall; });
    std::sort(runs.begin(), runs.end(),
              [](const SessionRun& a, const SessionRun& b) { return a.measure.wall < b.measure.wall; });
    Measure curl = curls[curls.size() / 2];
    SessionRun bg = runs[runs.size() / 2];
    double mib = static_cast<double>(size) / (1 << 20);
    std::printf("%-6s %-18s %9.2f %9.2f %11.1f %12.0f %ju\n", scheme, "curl", curl.wall, curl.cpu,
                static_cast<double>(curl.peakKiB) / 1024, mib / curl.wall, curl.bytes);
    std::printf("%-6s %-18s %9.2f %9.2f %11.1f %12.0f %ju  (client CPU %.2f s, %ld callbacks)\n", scheme,
                "background session", bg.measure.wall, bg.measure.cpu,
                static_cast<double>(bg.measure.peakKiB) / 1024, mib / bg.measure.wall, bg.measure.bytes,
                bg.measure.clientCpu, bg.callbacks);
    std::printf("%-6s %-18s %9.2f\n", scheme, "curl + fdatasync", curl.wall + curl.syncWall);
    std::printf("%-6s ratios: wall %.3f (%.3f against curl + fdatasync), CPU %.3f\n", scheme,
                bg.measure.wall / curl.wall, bg.measure.wall / (curl.wall + curl.syncWall),
                bg.measure.cpu / curl.cpu);
  }

  std::vector<std::string> urls;
  for (int i = 0; i < 10; ++i)
    urls.push_back("http://127.0.0.1:" + std::to_string(server.httpPort) + "/media/c" + std::to_string(i) +
                   ".bin?size=" + std::to_string(concurrentSize) + "&seed=" + std::to_string(i));
  SessionRun ten = runSession(workDir, "ten", urls);
  std::printf(
      "10 downloads of %.0f MiB: wall %.2f s, CPU %.2f s (client %.2f s), service peak %.1f MiB, "
      "%ld delegate callbacks taking %.3f ms in all, %ju bytes\n",
      static_cast<double>(concurrentSize) / (1 << 20), ten.measure.wall, ten.measure.cpu,
      ten.measure.clientCpu, static_cast<double>(ten.measure.peakKiB) / 1024, ten.callbacks,
      ten.delegateWork * 1000, ten.measure.bytes);

  ::kill(server.pid, SIGTERM);
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  std::filesystem::remove_all(workDir);
  return 0;
}
