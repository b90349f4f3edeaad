// Reads a generated search answer, {"results":[E,E,...]}, of the given size into records and
// prints the peak resident set against the input's size: once with the full reading, once with
// the bounded one that keeps only the first BOUND elements of "results" (200 by default, as the
// search screen does). Each reading runs in a child process of its own, so that each peak is that
// reading's alone. Without an ELEMENT, two answers are read: one of {} (the smallest record) and
// one of a directory record of 15 members; pass another, e.g. '{"feedUrl":"https://h/f.xml"}'.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/JSONSerialization.h"

namespace {

using foundation::JSONSerialization;

// A podcast as the directory describes it, in 15 members.
const char* const kDirectoryRecord =
    R"({"wrapperType":"track","kind":"podcast","collectionId":1234567890,"trackId":1234567890,)"
    R"("artistName":"Some Artist Name","collectionName":"A Podcast About Things",)"
    R"("trackName":"A Podcast About Things",)"
    R"("collectionViewUrl":"https://podcasts.example.com/podcast/a-podcast-about-things/id1234567890?uo=4",)"
    R"("feedUrl":"https://feeds.example.com/a-podcast-about-things.xml",)"
    R"("artworkUrl100":"https://images.example.com/image/thumb/Podcasts/ab/cd/ef/100x100bb.jpg",)"
    R"("releaseDate":"2026-12-20T10:00:00Z","trackCount":250,"country":"USA","primaryGenreName":"News",)"
    R"("genres":["News","Podcasts"]})";

long peakKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::string makeAnswer(std::size_t megabytes, const std::string& element) {
  std::string answer = R"({"results":[)";
  const std::size_t target = megabytes << 20;
  answer.reserve(target);
  std::size_t count = 0;
  while (answer.size() + element.size() + 3 < target) {
    if (count++) answer += ',';
    answer += element;
  }
  answer += "]}";
  return answer;
}

// Reads the answer (the bounded reading when bound is not zero) and prints one line of figures;
// false when the answer was not read.
bool measure(std::size_t megabytes, const std::string& element, std::size_t bound) {
  std::string answer = makeAnswer(megabytes, element);
  long before = peakKiB();
  auto start = std::chrono::steady_clock::now();
  foundation::Record record;
  std::size_t skipped = 0;
  if (bound) {
    auto reading = JSONSerialization::JSONObjectWithData(answer, {"results", bound});
    record = reading.object;
    skipped = reading.skippedElements;
  } else {
    record = JSONSerialization::JSONObjectWithData(answer);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long after = peakKiB();
  if (!record) return false;
  const auto* results = record->objectForKey("results")->arrayValue();
  double inputMiB = static_cast<double>(answer.size()) / (1 << 20);
  double peakMiB = static_cast<double>(after) / 1024;
  double readMiB = static_cast<double>(after - before) / 1024;
  std::printf(
      "json %s %zu x %.40s (%zu skipped): input %.1f MiB, peak %.1f MiB (%.2fx the input), of which reading "
      "%.1f MiB (%.2fx), %.2f s\n",
      bound ? "bounded" : "full", results->size(), element.c_str(), skipped, inputMiB, peakMiB,
      peakMiB / inputMiB, readMiB, readMiB / inputMiB, seconds);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  std::vector<std::string> elements = {"{}", kDirectoryRecord};
  if (argc > 2) elements = {argv[2]};
  std::size_t bound = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200;
  int failures = 0;
  for (const auto& element : elements) {
    for (std::size_t reading : {std::size_t{0}, bound}) {
      pid_t child = ::fork();
      if (child == 0) std::_Exit(measure(megabytes, element, reading) ? 0 : 1);
      int status = 0;
      if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
          WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the %s reading of the answer failed\n", reading ? "bounded" : "full");
        ++failures;
      }
    }
  }
  return failures ? 1 : 0;
}
