#pragma once
// A local web server for tests and the demo: HTTPS with a throwaway certificate authority, plus
// plain HTTP on a second port, both on 127.0.0.1 with ports the kernel chose. It plays the
// podcast directory's /search, serves registered fixtures (feeds, JSON) and a catalog directory,
// and generates media of any size with the faults a download meets in the wild: throttling,
// byte ranges with validators, no declared size, error statuses, dropped connections, redirects
// and a request that never answers. Every request is logged for the test to read. The server
// runs on threads of its own from the constructor to the destructor. Thread-safe: every method
// may be called from any thread. README.md lists the routes and their parameters.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testserver {

class TestServer {
 public:
  using HeaderFields = std::vector<std::pair<std::string, std::string>>;

  enum class Certificate {
    trusted,    // issued by the CA written to caFile()
    untrusted,  // self-signed: no CA vouches for it, so every verifying client refuses it
    wrongHost,  // issued by the CA, but only for the name "elsewhere.invalid"
    expired,    // issued by the CA for localhost and 127.0.0.1, valid until yesterday
  };

  struct Options {
    Certificate certificate = Certificate::trusted;
    // A directory whose files are served at their relative paths, with /search answered from
    // <catalog>/search/<term>.json; empty for none.
    std::string catalogDirectory;
    // Fixed ports (0: the kernel chooses).
    int httpsPort = 0;
    int httpPort = 0;
    // A directory that keeps the certificate authority (ca.pem and ca-key.pem) from one start to
    // the next, for clients that outlive a server, such as a transfer service still running from
    // an earlier demo; empty for a throwaway authority.
    std::string authorityDirectory;
  };

  struct Fixture {
    std::string body;
    std::string contentType = "text/xml";
    std::string charset;  // the charset parameter of Content-Type; empty for none
    int status = 200;
    HeaderFields headers;  // more headers of the answer
  };

  struct LoggedRequest {
    std::string method;
    std::string path;    // decoded path without the query
    std::string target;  // the request target as sent ("/a?b=c")
    bool tls = false;
    HeaderFields headers;
    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
  };

  TestServer();
  explicit TestServer(Options options);
  // Releases stalled requests, stops both servers and removes a throwaway CA file.
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // False when the server could not start (the reason is in startError()).
  bool isRunning() const;
  const std::string& startError() const;

  int port() const;      // HTTPS
  int httpPort() const;  // plain HTTP
  // The PEM file of the certificate authority (set TIDEWELL_CA_FILE to it).
  const std::string& caFile() const;
  // "https://127.0.0.1:<port><pathAndQuery>"; httpURL the same over plain HTTP; localhostURL
  // with the name "localhost" instead of the address.
  std::string url(std::string_view pathAndQuery) const;
  std::string httpURL(std::string_view pathAndQuery) const;
  std::string localhostURL(std::string_view pathAndQuery) const;

  // Answers GET/HEAD of exactly `path` (no query) with the fixture; replaces an earlier one.
  void setFixture(std::string path, Fixture fixture);
  void removeFixture(const std::string& path);
  // The fixture at `path` is cut: the connection closes after that many body bytes, with
  // Content-Length still the whole size; nullopt serves it whole again.
  void cutFixture(const std::string& path, std::optional<std::size_t> afterBytes);
  // /search?term=<term> answers `json` with `status`; other terms get an empty result list.
  void setSearchResult(std::string term, std::string json, int status = 200);
  // /search?term=<term> answers only after `delay` (at once when the server stops); zero for none.
  void setSearchDelay(std::string term, std::chrono::milliseconds delay);

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requestsForPath(std::string_view path) const;
  std::size_t requestCount(std::string_view path) const;
  void clearRequests();

  // The generated media: byte `offset` of the file made with `seed`, and a whole file or slice.
  static std::uint8_t mediaByte(std::uint64_t seed, std::uint64_t offset);
  static std::string mediaBytes(std::uint64_t seed, std::uint64_t offset, std::size_t length);
  // The same as playable audio (the media route's `format=wav`): a PCM WAV file of `size` bytes
  // (mono, 16 bits, kWaveSampleRate), a tune of soft tones the seed chooses; any slice of it can
  // be made alone, so ranges and throttling work as for the other media.
  static constexpr std::uint32_t kWaveSampleRate = 22050;
  static std::string waveBytes(std::uint64_t seed, std::uint64_t size, std::uint64_t offset,
                               std::size_t length);
  // The ETag the media route gives a file of this size and seed (quotes included).
  static std::string mediaETag(std::uint64_t size, std::uint64_t seed);
  static constexpr const char* kMediaLastModified = "Wed, 21 Oct 2026 07:28:00 GMT";

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// `text` with &, <, > and " written as entities, for building feed fixtures.
std::string xmlEscaped(std::string_view text);

}  // namespace testserver
