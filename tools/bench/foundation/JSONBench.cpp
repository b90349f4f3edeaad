// Reads a generated search answer, {"results":[E,E,...]}, of the given size into records and
// prints the peak resident set against the input's size. The element defaults to {} (the
// smallest record); pass another, e.g. '{"feedUrl":"https://h/f.xml"}', for a fuller answer.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/JSONSerialization.h"

namespace {

long peakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  std::string element = argc > 2 ? argv[2] : "{}";
  std::string answer = R"({"results":[)";
  const std::size_t target = megabytes << 20;
  answer.reserve(target);
  std::size_t count = 0;
  while (answer.size() + element.size() + 3 < target) {
    if (count++) answer += ',';
    answer += element;
  }
  answer += "]}";
  long before = peakKiB();
  auto start = std::chrono::steady_clock::now();
  auto record = foundation::JSONSerialization::JSONObjectWithData(answer);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long after = peakKiB();
  if (!record) {
    std::fprintf(stderr, "the answer was not read\n");
    return 1;
  }
  const auto* results = record->objectForKey("results")->arrayValue();
  double inputMiB = static_cast<double>(answer.size()) / (1 << 20);
  double peakMiB = static_cast<double>(after) / 1024;
  double readMiB = static_cast<double>(after - before) / 1024;
  std::printf(
      "json %zu x %.40s: input %.1f MiB, peak %.1f MiB (%.2fx the input), of which reading %.1f MiB "
      "(%.2fx), %.2f s\n",
      results->size(), element.c_str(), inputMiB, peakMiB, peakMiB / inputMiB, readMiB, readMiB / inputMiB,
      seconds);
  return 0;
}
