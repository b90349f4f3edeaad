// Measures a background session's download of one large file from the local server, over HTTP
// and over HTTPS, against the curl command line fetching the same file into the page cache and
// against `dd` writing as many bytes with fdatasync on the same disk: wall time, CPU time (the
// service's, and this client's, against curl's) and the service's peak resident memory. Then ten
// downloads at once against the same ten one after another. The server runs as a separate
// process so that its own work is counted for neither side. Each figure is the median of
// interleaved runs, with the spread beside it, and each goal is printed beside its figure.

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

// Starts a local server, runs the same transfer repeatedly through separate clients, and reduces
// the runs to table rows and goal checks. The server comes first, because its port file supplies
// the ports and the CA path that the later steps need. Each runner returns one record per run, the
// records gather in vectors, and spread() turns one figure of a vector into a median with its
// extremes. The process environment is shared state: runSession points TIDEWELL_HOME at a fresh
// directory before it makes its session, so sessions must run one at a time. Delivered files stay
// in the work directory until removeDeliveredFiles clears them after each session run.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Adds user and system time. For example, 1 s and 250000 us of user time with 0 s and 500000 us of
// system time give 1.75.
double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A pid of 0 is the sign of failure that main tests; the other fields are read from the server's
// port file.
struct ServerProcess {
  pid_t pid = 0;
  int httpsPort = 0;
  int httpPort = 0;
  std::string caFile;
};

// Spawns the server and polls for its port file. An empty ServerProcess comes back when the spawn
// fails or when the file is not complete within 20 seconds.
ServerProcess startServer(const std::string& workDir) {
  ServerProcess server;
  std::string catalog = workDir + "/catalog";
  std::filesystem::create_directories(catalog);
  std::string portFile = workDir + "/ports";
  std::string executable = TIDEWELL_TESTSERVER_EXECUTABLE;
  // posix_spawn takes an array of mutable char pointers, so each argument is a named string that
  // outlives the call.
  std::string a1 = "--catalog", a2 = "--port-file";
  char* argv[] = {executable.data(), a1.data(), catalog.data(), a2.data(), portFile.data(), nullptr};
  if (posix_spawn(&server.pid, executable.c_str(), nullptr, nullptr, argv, environ) != 0) return {};
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    std::ifstream in(portFile);
    // The two ports and the path must all be read in this order before the server counts as ready.
    // A file that does not exist yet, or is still empty, fails the extraction and leads to another
    // try 20 ms later.
    if (in >> server.httpsPort >> server.httpPort >> server.caFile) return server;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

// One run's figures; each runner fills only the fields it can measure. For a session, cpu is
// serviceCpu plus clientCpu, while for curl and dd it is the child's own time and the two parts
// stay 0. Times are in seconds.
struct Measure {
  double wall = 0;
  double cpu = 0;
  double clientCpu = 0;
  double serviceCpu = 0;
  long peakKiB = 0;
  std::uintmax_t bytes = 0;
  double syncWall = 0;  // curl only: flushing its output afterwards
};

// Fetches the URL into a file with a curl child, then flushes that file from this process. The
// flush is therefore in neither curl's wall time nor its CPU time.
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
  // wait4 reports the usage of this one child, whereas getrusage with RUSAGE_CHILDREN would add up
  // all the children waited for so far.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  m.wall = seconds(Clock::now() - start);
  m.cpu = cpuSeconds(usage);
  m.peakKiB = usage.ru_maxrss;
  // With an error_code, a missing output file does not throw and end the whole bench.
  std::error_code ec;
  m.bytes = std::filesystem::file_size(out, ec);
  // The service hands a file over only once it is on disk; curl leaves it in the page cache.
  // The time to make curl's file as durable is measured apart, as a fair comparison.
  foundation::FileDescriptor fd(::open(out.c_str(), O_RDONLY | O_CLOEXEC));
  // fdatasync works on the file's dirty pages, whichever process wrote them, so a new read-only
  // descriptor is enough to flush what curl left.
  auto syncStart = Clock::now();
  if (fd) ::fdatasync(fd.get());
  fd.reset();
  m.syncWall = seconds(Clock::now() - syncStart);
  return m;
}

// The disk's durable limit: `dd` writing the same number of bytes and then fdatasync.
Measure runDd(std::uint64_t size, const std::string& out) {
  // The count is in whole blocks of 1 MiB, so the size is rounded down: 1073741824 bytes give
  // count=1024, and 1.5 MiB would give count=1.
  std::string dd = "dd", in = "if=/dev/zero", of = "of=" + out, bs = "bs=1M",
              count = "count=" + std::to_string(size >> 20), conv = "conv=fdatasync", quiet = "status=none";
  char* argv[] = {dd.data(),    in.data(),   of.data(),    bs.data(),
                  count.data(), conv.data(), quiet.data(), nullptr};
  Measure m;
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "dd", nullptr, nullptr, argv, environ) != 0) return m;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  m.wall = seconds(Clock::now() - start);
  m.cpu = cpuSeconds(usage);
  std::error_code ec;
  m.bytes = std::filesystem::file_size(out, ec);
  // The file is removed here, after its size is read, so the caller has nothing to clear away.
  std::filesystem::remove(out, ec);
  return m;
}

// Finds the service by connecting to its socket and asking the kernel who is at the other end. The
// result is 0 when the connection fails. The path depends on Container, so this is called after
// runSession has set TIDEWELL_HOME and the service has answered.
pid_t servicePid() {
  std::string path = foundation::Container::transferPath() + "/service.sock";
  foundation::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The copy stops one byte short of the array, and the structure starts zeroed, so the path is
  // terminated whatever its length.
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
  // The second field of stat is the command name in parentheses, which may itself hold spaces or
  // parentheses. Only the last ')' is sure to end it, so splitting starts two characters later, at
  // the state field.
  std::size_t close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    std::vector<std::string> values;
    while (fields >> field)
      values.push_back(field);
    // values[0] is field 3 of stat, so utime (field 14) is values[11] and stime (field 15) is
    // values[12]. Both are in clock ticks: 250 ticks in all at 100 ticks a second are 2.5 s.
    if (values.size() > 12)
      cpu = (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  long peak = 0;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // VmHWM is the highest resident size so far, in kB. atol skips the blanks after the label and
  // stops before the unit. A process that is gone leaves both results at 0.
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
  return {cpu, peak};
}

// Counts what the session delivers and lets the bench thread wait for tasks to end. ended_ is
// guarded by mutex_; runSession reads the other totals only after waitForEnds has returned.
class BenchDelegate final : public net::URLSessionDownloadDelegate {
 public:
  explicit BenchDelegate(std::string outDir) : outDir_(std::move(outDir)) {}

  void URLSessionDownloadTaskDidWriteData(const std::shared_ptr<net::URLSession>&,
                                          const std::shared_ptr<net::URLSessionDownloadTask>&, std::int64_t,
                                          std::int64_t written, std::int64_t expected) override {
    // The clock covers only the body of the callback. The fraction is volatile so that the
    // division is really carried out and its cost counted, though nobody uses the result.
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
    // A rename within one filesystem moves no data, so this step costs about the same for a small
    // file as for a large one.
    std::filesystem::rename(location.fileSystemPath(), destination, ec);
    // The total runs over all tasks of the session: ten files of 64 MiB add up to 671088640.
    bytes_ += std::filesystem::file_size(destination, ec);
    callbacks_++;
    work_ += Clock::now() - start;
  }
  void URLSessionTaskDidCompleteWithError(const std::shared_ptr<net::URLSession>&,
                                          const std::shared_ptr<net::URLSessionTask>&,
                                          const foundation::ErrorRef& error) override {
    // A failed task counts as ended too, otherwise waitForEnds would block for good. Its failure
    // shows on stderr and in a byte total that is too small.
    std::lock_guard<std::mutex> lock(mutex_);
    if (error) std::fprintf(stderr, "download failed: %s\n", error->description().c_str());
    ++ended_;
    condition_.notify_all();
  }
  // The count is the total since the delegate was made, not a number of further ends. Because the
  // predicate is checked before sleeping, ends that came before the call are not missed.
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

// A session's measure with the delegate's side of it: how many callbacks of data and delivery ran,
// and the seconds spent inside them.
struct SessionRun {
  Measure measure;
  long callbacks = 0;
  double delegateWork = 0;
};

// Whether runSession starts every task before waiting, or waits for each to end before it starts
// the next.
enum class Order { atOnce, oneAfterAnother };

// Runs one background session over the URLs and measures it from the first task's creation to the
// last task's end. The name goes into both the home directory and the session identifier, so it
// must differ between runs.
SessionRun runSession(const std::string& workDir, const std::string& name,
                      const std::vector<std::string>& urls, Order order = Order::atOnce) {
  std::string home = workDir + "/home-" + name;
  std::filesystem::create_directories(home);
  ::setenv("TIDEWELL_HOME", home.c_str(), 1);
  auto delegate = std::make_shared<BenchDelegate>(workDir);
  auto session = net::URLSession::sessionWithConfiguration(
      net::URLSessionConfiguration::backgroundSessionConfiguration("org.example.bench." + name), delegate,
      nullptr);
  // Wait for the service to be up, so that its start is not counted.
  {
    // The handler captures these locals by reference, so the block must not end before it has run.
    // It notifies while holding the lock, so that the waiter cannot wake and destroy the condition
    // in the middle of the call.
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
  // CPU time only grows, so the value from before the downloads is subtracted later. The peak is a
  // high-water mark and cannot be split that way, so the earlier one is dropped and the final one
  // covers the service's whole life.
  auto [cpuBefore, peakBefore] = processUsage(service);
  (void)peakBefore;
  rusage selfBefore{};
  ::getrusage(RUSAGE_SELF, &selfBefore);
  auto start = Clock::now();
  int started = 0;
  for (const auto& url : urls) {
    session->downloadTaskWithURL(*foundation::URL::URLWithString(url))->resume();
    ++started;
    // started is 1, 2, 3 and so on, matching the running total that waitForEnds compares with.
    if (order == Order::oneAfterAnother) delegate->waitForEnds(started);
  }
  // When the tasks ran one after another, they have all ended by now and this returns at once.
  delegate->waitForEnds(static_cast<int>(urls.size()));
  SessionRun run;
  // The wall time is taken before /proc is read, so that reading the figures is not part of them.
  run.measure.wall = seconds(Clock::now() - start);
  auto [cpuAfter, peak] = processUsage(service);
  rusage selfAfter{};
  ::getrusage(RUSAGE_SELF, &selfAfter);
  run.measure.clientCpu = cpuSeconds(selfAfter) - cpuSeconds(selfBefore);
  run.measure.serviceCpu = cpuAfter - cpuBefore;
  run.measure.cpu = run.measure.serviceCpu + run.measure.clientCpu;
  run.measure.peakKiB = peak;
  run.measure.bytes = delegate->bytes();
  run.callbacks = delegate->callbacks();
  run.delegateWork = delegate->workSeconds();
  // The service is told to stop only now, because its /proc entries, read above, vanish with the
  // process.
  session.reset();
  ::kill(service, SIGTERM);
  return run;
}

// The median of a figure over the runs, and its spread (smallest to largest).
struct Spread {
  double median = 0, low = 0, high = 0;
};
// Applies figure to each run and sorts the results. With 5 runs the median is the third smallest;
// with an even number it is the upper of the two middle values, so 4 runs also give the third
// smallest. No runs give zeros.
template <class T, class F>
Spread spread(const std::vector<T>& runs, F figure) {
  std::vector<double> values;
  for (const auto& run : runs)
    values.push_back(figure(run));
  std::sort(values.begin(), values.end());
  if (values.empty()) return {};
  return {values[values.size() / 2], values.front(), values.back()};
}

// The last number is throughput from the median wall time: 1024 MiB in 2.00 s prints 512. The
// column widths match the heading that main prints.
void printRow(const char* scheme, const char* client, const Spread& wall, const Spread& cpu, double peakMiB,
              double mib, const std::string& extra = "") {
  std::printf("%-6s %-20s %6.2f (%.2f-%.2f) %6.2f (%.2f-%.2f) %9.1f %8.0f %s\n", scheme, client, wall.median,
              wall.low, wall.high, cpu.median, cpu.low, cpu.high, peakMiB, mib / wall.median, extra.c_str());
}

void printGoal(const std::string& goal, const std::string& figure, bool met) {
  std::printf("  goal: %-58s %-34s %s\n", goal.c_str(), figure.c_str(), met ? "met" : "NOT MET");
}

// The pattern must take exactly two doubles. Text beyond 127 characters is cut off.
std::string format(const char* pattern, double a, double b) {
  char text[128];
  std::snprintf(text, sizeof text, pattern, a, b);
  return text;
}

// Each session run leaves its whole download in the work directory, so this keeps the disk from
// filling up over the repeats. Only names that begin with "bg-" go; the catalog and the homes
// stay.
void removeDeliveredFiles(const std::string& workDir) {
  for (const auto& entry : std::filesystem::directory_iterator(workDir))
    if (entry.path().filename().string().rfind("bg-", 0) == 0) std::filesystem::remove(entry.path());
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t size = 1ull << 30;
  std::uint64_t concurrentSize = 64ull << 20;
  int repeat = 5;
  // Options are read in pairs, so a last option without a value is ignored, as is an unknown pair.
  // The repeat count is at least 1, which the later use of the first run relies on.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--size") == 0) size = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--concurrent-size") == 0)
      concurrentSize = std::strtoull(argv[i + 1], nullptr, 10);
  }
  ::signal(SIGPIPE, SIG_IGN);
  // mkdtemp writes the name it chose over the X's, so this must be an array and not a pointer to a
  // literal.
  char pattern[] = "/tmp/tidewell-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  std::string workDir = pattern;
  // The server starts before the two variables below are set, since the CA path is known only from
  // its port file. Processes started afterwards inherit both.
  ServerProcess server = startServer(workDir);
  if (server.pid == 0) {
    std::fprintf(stderr, "cannot start the test server\n");
    return 1;
  }
  ::setenv("TIDEWELL_CA_FILE", server.caFile.c_str(), 1);
  ::setenv("TIDEWELL_TRANSFER_IDLE_MS", "20000", 1);

  std::printf("bench_transfer: median (smallest-largest) of %d interleaved runs each, in %s\n", repeat,
              workDir.c_str());
  std::printf("%-6s %-20s %-18s %-18s %9s %8s\n", "scheme", "client", "wall s", "CPU s", "peak MiB", "MiB/s");
  std::string path = "/media/bench.bin?size=" + std::to_string(size) + "&seed=9";
  double mib = static_cast<double>(size) / (1 << 20);
  for (const char* scheme : {"http", "https"}) {
    int port = std::strcmp(scheme, "http") == 0 ? server.httpPort : server.httpsPort;
    std::string url = std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
    // Interleaved runs, so that a busy moment of the machine does not fall on one side only.
    std::vector<Measure> curls, dds;
    std::vector<SessionRun> runs;
    for (int r = 0; r < repeat; ++r) {
      curls.push_back(runCurl(url, server.caFile, workDir + "/curl.out"));
      std::filesystem::remove(workDir + "/curl.out");
      dds.push_back(runDd(size, workDir + "/dd.out"));
      // The scheme and the repeat number make the name unique, for example "http0" and "https0".
      runs.push_back(runSession(workDir, std::string(scheme) + std::to_string(r), {url}));
      removeDeliveredFiles(workDir);
    }
    auto wallOf = [](const Measure& m) { return m.wall; };
    auto cpuOf = [](const Measure& m) { return m.cpu; };
    Spread curlWall = spread(curls, wallOf), curlCpu = spread(curls, cpuOf);
    // The flush is added within each run before the median is taken, because a sum of two medians
    // could pair figures from different runs.
    Spread curlSync = spread(curls, [](const Measure& m) { return m.wall + m.syncWall; });
    Spread ddWall = spread(dds, wallOf), ddCpu = spread(dds, cpuOf);
    Spread bgWall = spread(runs, [](const SessionRun& r) { return r.measure.wall; });
    Spread bgCpu = spread(runs, [](const SessionRun& r) { return r.measure.serviceCpu; });
    Spread clientCpu = spread(runs, [](const SessionRun& r) { return r.measure.clientCpu; });
    Spread peak =
        spread(runs, [](const SessionRun& r) { return static_cast<double>(r.measure.peakKiB) / 1024; });
    Spread curlPeak = spread(curls, [](const Measure& m) { return static_cast<double>(m.peakKiB) / 1024; });
    // A failed or short download in any run makes this false and adds WRONG SIZE to the row.
    bool allBytes =
        std::all_of(runs.begin(), runs.end(), [&](const SessionRun& r) { return r.measure.bytes == size; });
    printRow(scheme, "curl (page cache)", curlWall, curlCpu, curlPeak.median, mib);
    printRow(scheme, "curl + fdatasync", curlSync, curlCpu, curlPeak.median, mib);
    // The 0 stands in the peak column because runDd does not record dd's memory.
    printRow(scheme, "dd + fdatasync", ddWall, ddCpu, 0, mib);
    char extra[160];
    std::snprintf(extra, sizeof extra, "(service CPU; client CPU %.2f s; peak %.1f-%.1f MiB)%s",
                  clientCpu.median, peak.low, peak.high, allBytes ? "" : " WRONG SIZE");
    printRow(scheme, "background session", bgWall, bgCpu, peak.median, mib, extra);
    // A download that ends on disk has to pass through both the transfer and the disk, so the
    // slower of the two is the yardstick. With curl at 1.20 s and dd at 2.00 s, the bound is 2.00
    // s and the goal 2.20 s.
    double bound = std::max(curlWall.median, ddWall.median);
    printGoal("wall <= 1.10 x max(curl, dd + fdatasync)",
              format("%.2f s against %.2f s", bgWall.median, 1.1 * bound), bgWall.median <= 1.1 * bound);
    printGoal("service CPU <= 1.1 x curl's",
              format("%.2f s against %.2f s", bgCpu.median, 1.1 * curlCpu.median),
              bgCpu.median <= 1.1 * curlCpu.median);
    // This goal is judged on the largest peak and not the median: a median of 31.0 with one run at
    // 32.5 does not meet it.
    printGoal("service peak RSS < 32 MiB", format("%.1f MiB (largest %.1f)", peak.median, peak.high),
              peak.high < 32);
  }

  // Ten files that differ in name and seed, over plain HTTP. At the default size, the fourth ends
  // in /media/c3.bin?size=67108864&seed=3.
  std::vector<std::string> urls;
  for (int i = 0; i < 10; ++i)
    urls.push_back("http://127.0.0.1:" + std::to_string(server.httpPort) + "/media/c" + std::to_string(i) +
                   ".bin?size=" + std::to_string(concurrentSize) + "&seed=" + std::to_string(i));
  std::vector<SessionRun> atOnce, oneByOne;
  // The two orders alternate, so that a slow spell of the machine touches both. Their names
  // differ, so each run has a home of its own.
  for (int r = 0; r < repeat; ++r) {
    atOnce.push_back(runSession(workDir, "ten" + std::to_string(r), urls));
    removeDeliveredFiles(workDir);
    oneByOne.push_back(runSession(workDir, "one" + std::to_string(r), urls, Order::oneAfterAnother));
    removeDeliveredFiles(workDir);
  }
  double tenMiB = 10 * static_cast<double>(concurrentSize) / (1 << 20);
  // The list holds pointers, which avoids copying the vectors and lets the address tell below
  // which label to print.
  for (const auto* runs : {&atOnce, &oneByOne}) {
    Spread wall = spread(*runs, [](const SessionRun& r) { return r.measure.wall; });
    Spread cpu = spread(*runs, [](const SessionRun& r) { return r.measure.serviceCpu; });
    Spread peak =
        spread(*runs, [](const SessionRun& r) { return static_cast<double>(r.measure.peakKiB) / 1024; });
    char extra[160];
    // The callback count, their time and the bytes are those of the first run alone, unlike the
    // medians in the same row. The time is held in seconds and printed in milliseconds.
    std::snprintf(extra, sizeof extra, "(service CPU; %ld delegate callbacks taking %.3f ms; %ju bytes)",
                  (*runs)[0].callbacks, (*runs)[0].delegateWork * 1000, (*runs)[0].measure.bytes);
    printRow("http", runs == &atOnce ? "10 x 64 MiB at once" : "10 x 64 MiB in turn", wall, cpu, peak.median,
             tenMiB, extra);
  }
  Spread atOnceWall = spread(atOnce, [](const SessionRun& r) { return r.measure.wall; });
  Spread oneByOneWall = spread(oneByOne, [](const SessionRun& r) { return r.measure.wall; });
  printGoal("ten at once no slower than one after another",
            format("%.2f s against %.2f s", atOnceWall.median, oneByOneWall.median),
            atOnceWall.median <= oneByOneWall.median);

  ::kill(server.pid, SIGTERM);
  // Waiting for the server to exit comes before the removal, because its catalog lies inside the
  // work directory.
  int status = 0;
  ::waitpid(server.pid, &status, 0);
  std::filesystem::remove_all(workDir);
  // The status is 0 whether or not the goals were met; their outcome is only in the printed text.
  return 0;
}
