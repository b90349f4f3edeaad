#pragma once
// The one place that sets up a libcurl easy handle, so every request of the system, in process or
// in the transfer service, gets the same safety settings: http and https only (also for
// redirects), at most 10 redirects, TLS peer and host always verified against the system's store
// plus the PEM bundle in TIDEWELL_CA_FILE, connect, low-speed and total time limits, a fixed
// User-Agent, no signals. Thread rule: a handle is set up on the thread that uses it; nothing
// here keeps state but the shared store of trusted certificates (rebuilt when one of its files
// changes) and the once-per-path note of a file that cannot be read.

#include <chrono>
#include <optional>
#include <string>

#include "http/Curl.h"

namespace http {

struct Limits {
  std::chrono::milliseconds connectTime{30000};
  // A transfer that receives fewer than stallBytesPerSecond bytes a second for stallTime fails
  // with a time-out; this also covers a server that never answers. Zero time: no such limit.
  std::chrono::seconds stallTime{60};
  long stallBytesPerSecond = 1;
  // The whole transfer; zero means no limit.
  std::chrono::milliseconds totalTime{0};
};

enum class Encoding {
  // Offer compressed answers (feeds and search).
  compressed,
  // Media are asked for as they are, so that sizes and byte ranges stay those of the file.
  identity,
};

void applyEasyOptions(CURL* easy, const Limits& limits, Encoding encoding);

// From now on the PEM bundle trusted besides the system's is `path` ("" for none) instead of
// TIDEWELL_CA_FILE's: the transfer service follows the file its newest client names.
void setExtraTrustedCertificatesFile(std::optional<std::string> path);

// "Tidewell/<version>"
const std::string& userAgent();

}  // namespace http
