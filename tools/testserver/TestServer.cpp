#include "TestServer.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "foundation/Posix.h"
#include "foundation/Text.h"

namespace testserver {

namespace {

// These deleters let unique_ptr release OpenSSL objects, so the early returns in the certificate
// code leak none of them.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

// Mixes a number into one that looks unrelated, and gives the same result for the same input. The
// arithmetic wraps modulo 2^64, which is defined for unsigned types. Media bytes and tunes both
// rest on it, so a change here alters every generated body.
std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Adds one extension given in OpenSSL's configuration syntax; false when the value does not parse
// or cannot be added. The context names the subject and the issuer because values such as "hash"
// and "keyid:always" are worked out from those certificates.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension made here is still ours to free whether or not
  // the call succeeds. The -1 appends it.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `commonName`, signed by issuerKey (self-signed when issuer is nullptr).
struct Validity {
  // The start lies an hour back, so that a client whose clock runs a little behind does not find
  // the certificate not yet valid.
  long fromSeconds = -3600;  // relative to now
  long toSeconds = 7L * 24 * 3600;
};

// Fills in the names and key first, then the extensions, and signs last, because the signature
// covers everything before it. A failed extension or signature gives nullptr. `subjectAltName` has
// no effect on an authority's certificate.
X509Ptr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCA,
                        const char* subjectAltName = "DNS:localhost,IP:127.0.0.1", Validity validity = {}) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial number positive without an extra leading byte in its
  // encoding: 0xFF becomes 0x7F.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.fromSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.toSeconds);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Tidewell tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be complete before it is
  // copied to the issuer field below.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The identifier is a hash of the public key, which therefore has to be set by now.
  bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (isCA) {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName);
  }
  // This copies the issuer's subject key identifier, so the issuer must have one; the authority
  // gets it from the same function. A self-signed certificate goes without.
  if (issuer) ok = ok && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!ok) return nullptr;
  // X509_sign returns the signature's length, so zero is the failure. Without an issuer key the
  // certificate is signed with its own.
  if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

struct Range {
  // Both ends are inclusive, so a length is last - first + 1: 500 to 999 is 500 bytes.
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// One "bytes=" range against a file of `size`: nullopt when the header is absent or not a single
// byte range (then the whole file is served); `satisfiable` false for a range past the end.
struct ParsedRange {
  bool present = false;
  bool satisfiable = false;
  // Meaningful only when `satisfiable` is set. The callers answer 200 when the range is not
  // present, 416 when it is present but not satisfiable, and 206 when both hold.
  Range range;
};

// For a size of 1000, "bytes=200-" gives 200 to 999, "bytes=-300" gives 700 to 999,
// "bytes=900-5000" is trimmed to 900 to 999, and "bytes=1000-" is present but not satisfiable.
ParsedRange parseRange(const std::string& header, std::uint64_t size) {
  ParsedRange result;
  if (header.rfind("bytes=", 0) != 0) return result;
  std::string spec = header.substr(6);
  if (spec.find(',') != std::string::npos) return result;
  auto dash = spec.find('-');
  if (dash == std::string::npos) return result;
  std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Nothing before the dash means the last n bytes. A suffix longer than the file gives the whole
  // of it: 300 of 100 bytes is 0 to 99. A suffix of zero, or an empty file, has no byte to give.
  if (a.empty()) {
    if (!digits(b)) return result;
    std::uint64_t n = std::stoull(b);
    result.present = true;
    if (n == 0 || size == 0) return result;
    result.satisfiable = true;
    result.range = {size - std::min(n, size), size - 1};
    return result;
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return result;
  std::uint64_t first = std::stoull(a);
  // With a size of 0 the subtraction wraps round, but the result is not used: `first` is then not
  // below the size, and the function returns before the range is set.
  std::uint64_t last = b.empty() ? size - 1 : std::stoull(b);
  // A range that runs backwards, such as "5-2", is malformed rather than out of reach, so it
  // counts as absent and the whole file is served.
  if (!b.empty() && last < first) return result;
  result.present = true;
  if (first >= size) return result;
  result.satisfiable = true;
  result.range = {first, std::min(last, size - 1)};
  return result;
}

// Compares the extension in lower case, so "FEED.XML" is text/xml too. An unknown or missing
// extension gives application/octet-stream.
std::string contentTypeFor(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".xml", "text/xml"},          {".rss", "application/rss+xml"}, {".atom", "application/atom+xml"},
      {".json", "application/json"}, {".mp3", "audio/mpeg"},          {".m4a", "audio/mp4"},
      {".txt", "text/plain"},        {".html", "text/html"},          {".png", "image/png"},
      {".jpg", "image/jpeg"}};
  auto it = kTypes.find(foundation::toLowerASCII(path.extension().string()));
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

// Set by the server on a request for a fixture that accepted gzip (the request log keeps the
// headers as they came).
constexpr const char* kFixtureGzipMark = "X-Tidewell-Testserver-Gzip";

// An Accept-Encoding value without its entries of `coding` ("gzip, br;q=0.9, zstd" without "br"
// is "gzip, zstd"); `found` tells whether one of them accepted it (a q of 0 refuses).
std::string withoutCoding(const std::string& value, std::string_view coding, bool* found = nullptr) {
  std::string out;
  std::size_t start = 0;
  // The last entry ends at the end of the text, which puts `start` one past the size and ends the
  // loop. An empty value makes one pass with an empty entry and comes back empty.
  while (start <= value.size()) {
    std::size_t comma = std::min(value.find(',', start), value.size());
    std::string_view entry =
        foundation::trimASCIIWhitespace(std::string_view(value).substr(start, comma - start));
    std::string_view name = foundation::trimASCIIWhitespace(entry.substr(0, entry.find(';')));
    bool ours = !entry.empty() && foundation::equalsIgnoreCaseASCII(name, coding);
    if (!entry.empty() && !ours) {
      if (!out.empty()) out += ", ";
      out += entry;
    } else if (ours && found) {
      // Blanks are dropped first so that "gzip; q=0" is recognised. A refusal is ";q=0" with no
      // digit from 1 to 9 after it: "gzip;q=0.000" refuses, "gzip;q=0.5" accepts, and so does
      // "gzip" without a q.
      std::string compact;
      for (char c : entry)
        if (c != ' ' && c != '\t') compact += c;
      bool refused = compact.find(";q=0") != std::string::npos &&
                     compact.find_first_of("123456789", compact.find(";q=0")) == std::string::npos;
      *found = *found || !refused;
    }
    start = comma + 1;
  }
  return out;
}

// Takes plain digits only. An empty value, a sign or a suffix gives the fallback, so "50M" is not
// a number here; paramSize() reads that form.
std::uint64_t paramNumber(const httplib::Request& req, const char* name, std::uint64_t fallback) {
  if (!req.has_param(name)) return fallback;
  const std::string value = req.get_param_value(name);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fallback;
  return std::stoull(value);
}

// A count with an optional K, M or G suffix (powers of 1024): "50M" is 52428800.
std::optional<std::uint64_t> parseSize(std::string_view text) {
  std::uint64_t scale = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K':
      case 'k':
        scale = 1024;
        break;
      case 'M':
      case 'm':
        scale = 1024 * 1024;
        break;
      case 'G':
      case 'g':
        scale = 1024 * 1024 * 1024;
        break;
      default:
        break;
    }
    if (scale != 1) text.remove_suffix(1);
  }
  // Twelve digits at most keep stoull within range, so it cannot throw. A lone suffix such as "M"
  // leaves an empty text and is refused.
  if (text.empty() || text.size() > 12 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(std::string(text)) * scale;
}

// A value that parseSize() refuses counts like a missing parameter, so a mistyped size gives the
// route's default and no error.
std::uint64_t paramSize(const httplib::Request& req, const char* name, std::uint64_t fallback) {
  if (!req.has_param(name)) return fallback;
  return parseSize(req.get_param_value(name)).value_or(fallback);
}

// Writes the high half of a byte first: 0xAF becomes "af".
std::string hexOf(const unsigned char* bytes, std::size_t length) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// SHA-256 over text handed in pieces.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  // The context is a raw pointer freed in the destructor, so a copy would free it twice.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
  // Finishing the digest uses up the context: call this once, after the last add().
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    return hexOf(digest, length);
  }

 private:
  EVP_MD_CTX* context_;
};

// Gzip-codes the whole text in one pass; an empty string when zlib cannot start.
std::string gzipped(const std::string& bytes) {
  z_stream stream{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer in place of its own
  // format, which is what Content-Encoding: gzip requires.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return {};
  // deflateBound gives the largest possible result for this input, so a single deflate call with
  // Z_FINISH completes the stream and no loop is needed. The surplus is cut off below.
  std::string out(deflateBound(&stream, bytes.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The hostile and broken feeds of the fault tests, by name; nullopt for an unknown name.
// `depth` and `size` shape "deep" and "bigtoken".
std::optional<std::string> faultFeed(const std::string& name, std::uint64_t depth, std::uint64_t size) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  // A well-formed item that several of the feeds place ahead of their fault, so that a test can
  // see what becomes of items read before it.
  const std::string item =
      "<item><title>Before the fault</title>"
      "<enclosure url=\"http://127.0.0.1/media/before.mp3\" type=\"audio/mpeg\"/></item>";
  // Entities nested nine deep, each made of ten of the one below: a9 stands for 10^9 copies of a
  // three-letter text, about 3 GB, from a document of less than a kilobyte.
  if (name == "bomb") {
    std::string doc = "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [\n<!ENTITY a0 \"dha\">\n";
    for (int i = 1; i <= 9; ++i) {
      doc += "<!ENTITY a" + std::to_string(i) + " \"";
      for (int j = 0; j < 10; ++j)
        doc += "&a" + std::to_string(i - 1) + ";";
      doc += "\">\n";
    }
    return doc + "]>\n<rss version=\"2.0\"><channel><item><title>&a9;</title></item></channel></rss>\n";
  }
  if (name == "quadratic") {
    // One entity of 50,000 letters used 50,000 times makes 2.5 billion characters out of about 200
    // KB. Nothing is nested, so a limit on entity depth alone does not stop it.
    std::string entity(50000, 'x');
    std::string refs;
    for (int i = 0; i < 50000; ++i)
      refs += "&q;";
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [<!ENTITY q \"" + entity +
           "\">]>\n<rss version=\"2.0\"><channel><item><title>" + refs + "</title></item></channel></rss>\n";
  }
  // Refers to a local file in two ways, with a parameter entity used inside the DTD and a general
  // entity used in a title. A reader that loads external entities would show the file's text in
  // the second item.
  if (name == "xxe")
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE rss [\n<!ENTITY % p SYSTEM \"file:///etc/passwd\">\n"
           "<!ENTITY x SYSTEM \"file:///etc/passwd\">\n%p;\n]>\n<rss version=\"2.0\"><channel>" +
           item + "<item><title>&x;</title></item></channel></rss>\n";
  if (name == "deep") {
    std::string doc = head + "<rss version=\"2.0\"><channel>" + item;
    // An opening and a closing tag take 7 bytes together, so a depth of 100,000 adds 700,000
    // bytes; reserving them avoids repeated copying as the text grows.
    doc.reserve(doc.size() + depth * 7 + 64);
    for (std::uint64_t i = 0; i < depth; ++i)
      doc += "<a>";
    for (std::uint64_t i = 0; i < depth; ++i)
      doc += "</a>";
    return doc + "</channel></rss>\n";
  }
  if (name == "bigtoken")
    return head + "<rss version=\"2.0\"><channel><item><title>" + std::string(size, 't') +
           "</title><enclosure url=\"http://127.0.0.1/media/big.mp3\" type=\"audio/mpeg\"/></item>"
           "</channel></rss>\n";
  // The byte 0xC3 opens a two-byte sequence, but 0x28 cannot continue one, so the title is not
  // valid UTF-8 although the declaration promises it.
  if (name == "badutf8")
    return head + "<rss version=\"2.0\"><channel>" + item + "<item><title>bad \xC3\x28 byte</title></item>" +
           "</channel></rss>\n";
  if (name == "cp1251")
    // "Подкаст" (podcast) in windows-1251.
    return "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<rss version=\"2.0\"><channel>"
           "<item><title>\xCF\xEE\xE4\xEA\xE0\xF1\xF2</title></item></channel></rss>\n";
  // Ends in the middle of a title with its elements open. The HTTP answer itself is complete, so
  // the parser alone can notice.
  if (name == "truncated") return head + "<rss version=\"2.0\"><channel>" + item + "<item><title>Cut here";
  if (name == "html")
    return std::string(
        "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>"
        "<body><h1>Bad Gateway</h1></body></html>\n");
  return std::nullopt;
}

// The search answers of the fault tests, by variant; nullopt for an unknown one. `size` shapes
// "objects".
struct SearchVariant {
  std::string body;
  int status = 200;
};
std::optional<SearchVariant> searchVariant(const std::string& variant, std::uint64_t size) {
  const std::string record =
      R"({"collectionName":"Kept","feedUrl":"http://127.0.0.1/feed.xml","artworkUrl100":null})";
  // The body is a perfectly good empty answer, so a client that ignores the status takes the
  // failure for "nothing found".
  if (variant == "500-empty-results") return SearchVariant{R"({"resultCount":0,"results":[]})", 500};
  if (variant == "deep") {
    // Arrays nested 100,000 deep, which a parser that recurses without a limit may not survive.
    std::string nested(100000, '[');
    nested += std::string(100000, ']');
    return SearchVariant{R"({"resultCount":1,"results":[{"collectionName":"Deep","x":)" + nested + "}]}"};
  }
  if (variant == "odd-types")
    return SearchVariant{R"({"resultCount":3,"results":[{"collectionName":null,"feedUrl":42},)" + record +
                         R"(,{"collectionName":"bad \xC3\x28 utf8"}]})"};
  // Here "results" is an object where clients expect an array, while the JSON itself is
  // well-formed.
  if (variant == "not-array") return SearchVariant{R"({"resultCount":1,"results":{"a":1}})"};
  if (variant == "badutf8") return SearchVariant{"{\"results\":[{\"collectionName\":\"\xFF\xFE\"}]}"};
  if (variant == "objects") {
    std::string body = "{\"results\":[";
    body.reserve(size + 32);
    // The closing text takes 4 bytes, so the loop stops once it would reach `size`. The result is
    // at most 2 bytes over: for 20 the body grows from 12 to 18 and ends at 22.
    while (body.size() + 4 < size)
      body += "{},";
    body += "{}]}";
    return SearchVariant{std::move(body)};
  }
  return std::nullopt;
}

// The body size of a fault route: `size` (with suffixes), else 10 MiB for /truncate and 1 MiB for
// the others.
std::uint64_t faultMediaSize(std::string_view path, const httplib::Request& req) {
  // Used both by the routes that send a body and by handleSha(), which hashes it. A default
  // changed here changes for both, so the two keep agreeing.
  return paramSize(req, "size", path == "/truncate" ? 10 * 1024 * 1024 : 1024 * 1024);
}

// The media routes' names and whether each is a fault route (sized by faultMediaSize).
bool isFaultMediaPath(std::string_view path) {
  // handleSha() recognises the fault routes by this list, so a media route added in
  // installRoutes() belongs here too.
  static const char* kPaths[] = {"/ranged",          "/norange", "/changing", "/truncate", "/chunked-cut",
                                 "/close-delimited", "/slow",    "/gen",      "/badrange"};
  return std::any_of(std::begin(kPaths), std::end(kPaths), [&](const char* p) { return path == p; });
}

// handleGeneratedFeed() works out its total and its offsets from the length of this text, 8 bytes.
const std::string kGeneratedItem = "<item/>\n";

}  // namespace

// The route handlers hold a pointer to this object, so it has to outlive both server threads.
// stop() joins them before the servers and the rest go away.
struct TestServer::Impl {
  Options options;
  std::string error;
  std::string tempDir;
  std::string caPath;
  PKeyPtr caKey, serverKey;
  X509Ptr caCert, serverCert;
  std::unique_ptr<httplib::SSLServer> https;
  std::unique_ptr<httplib::Server> http;
  std::thread httpsThread, httpThread;
  // Zero until the constructor binds; a failed bind leaves -1.
  int httpsPort = 0, httpPort = 0;

  // Guards `stopping` and the maps, counters and log below. It is not recursive: a method that
  // takes it must let go before calling another that does. Mutable because the const accessors
  // lock it as well.
  mutable std::mutex mutex;
  std::condition_variable stopCondition;
  bool stopping = false;
  // A fixture as served: its bytes, and their gzip coding, made at the first request that
  // accepts it and kept, as a feed server keeps a compressed copy instead of compressing each
  // answer again (which made a large feed's answer wait on the server).
  struct ServedFixture {
    // Held by shared_ptr so that an answer being sent keeps its bytes when a test replaces or
    // removes the fixture.
    explicit ServedFixture(Fixture f) : fixture(std::move(f)) {}
    // When several first requests arrive together, one compresses and the others wait for its
    // result. The server's mutex is not needed here, so other paths are not held up. The fixture
    // is const, so the kept copy cannot go stale.
    const std::string& gzipCoded() {
      std::call_once(codedOnce, [this] { coded = gzipped(fixture.body); });
      return coded;
    }
    const Fixture fixture;
    std::once_flag codedOnce;
    std::string coded;
  };
  std::map<std::string, std::shared_ptr<ServedFixture>> fixtures;
  // Files of the catalog as served, by request path: read and coded once while the file keeps
  // its size and time of change.
  struct CatalogEntry {
    std::filesystem::file_time_type modified;
    std::uintmax_t size = 0;
    std::shared_ptr<ServedFixture> served;
  };
  std::map<std::string, CatalogEntry> catalogFiles;
  std::shared_ptr<ServedFixture> catalogFile(const std::string& path);
  // What `path` serves: its fixture, else the catalog's file; nullptr for neither.
  std::shared_ptr<ServedFixture> servedAt(const std::string& path);
  // Path to the number of body bytes after which the connection breaks. It is kept apart from the
  // fixtures, so a cut outlives setFixture() and applies to catalog files as well.
  std::map<std::string, std::size_t> fixtureCuts;
  std::map<std::string, std::pair<std::string, int>> searchResults;
  std::map<std::string, std::chrono::milliseconds> searchDelays;
  std::vector<LoggedRequest> log;
  // The key includes the query, so "/media?seed=1" and "/media?seed=2" are counted apart; a test
  // gets a fresh count by changing a parameter. clearRequests() leaves these counts alone.
  std::map<std::string, std::uint64_t> hits;  // requests per target, for the "first N" faults

  bool makeCertificates();
  void installRoutes(httplib::Server& server, bool tls);
  void stop();

  // Waits up to `duration`; false when the server is stopping.
  bool sleepFor(std::chrono::steady_clock::duration duration) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's value, true when the server is stopping, hence the
    // negation. A zero or negative duration returns at once, which writeSlice relies on when it is
    // behind schedule.
    return !stopCondition.wait_for(lock, duration, [this] { return stopping; });
  }
  bool isStopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }
  // How many earlier requests had this target (0 for the first).
  std::uint64_t hit(const std::string& target) {
    std::lock_guard lock(mutex);
    // The increment comes after the read, and a target seen for the first time starts at 0.
    return hits[target]++;
  }

  void handleMedia(const httplib::Request& req, httplib::Response& res, std::uint64_t previousHits);
  void handleFile(const httplib::Request& req, httplib::Response& res);
  // The media route with `params` put in place of the request's own of those names: the fault
  // routes (/truncate, /slow, ...) are media in a fixed mode.
  void forwardToMedia(const httplib::Request& req, httplib::Response& res,
                      const std::vector<std::pair<std::string, std::string>>& params) {
    // The change is made to a copy, so the caller's request keeps the parameters the client sent.
    httplib::Request copy = req;
    for (const auto& [name, value] : params) {
      // Parameters may repeat, so the client's own values are removed before the fixed one goes
      // in; otherwise a lookup could find the client's.
      copy.params.erase(name);
      copy.params.emplace(name, value);
    }
    // Counted under the target as the client wrote it, not under the changed parameters.
    handleMedia(copy, res, hit(req.target));
  }
  void handleGzip(const httplib::Request& req, httplib::Response& res);
  void handleGeneratedFeed(const httplib::Request& req, httplib::Response& res);
  void handleSha(const httplib::Request& req, httplib::Response& res);
  // Holds its worker thread until stop() sets the flag; the wait releases the mutex meanwhile. The
  // client gets nothing before that, not even headers.
  void stall(httplib::Response& res) {
    std::unique_lock lock(mutex);
    stopCondition.wait(lock, [this] { return stopping; });
    res.status = 503;
    res.set_header("Connection", "close");
  }
};

// The authority kept in `directory` by an earlier start, if both its files read.
bool loadAuthority(const std::string& directory, PKeyPtr& key, X509Ptr& cert) {
  // On failure `key` or `cert` may already be filled; the caller then replaces both with new ones.
  FILE* keyFile = std::fopen((directory + "/ca-key.pem").c_str(), "r");
  if (!keyFile) return false;
  key.reset(PEM_read_PrivateKey(keyFile, nullptr, nullptr, nullptr));
  std::fclose(keyFile);
  FILE* certFile = std::fopen((directory + "/ca.pem").c_str(), "r");
  if (!certFile) return false;
  cert.reset(PEM_read_X509(certFile, nullptr, nullptr, nullptr));
  std::fclose(certFile);
  // Checks that the two files belong together, which they may not if just one of them was
  // replaced.
  if (!key || !cert || X509_check_private_key(cert.get(), key.get()) != 1) return false;
  // One that expires within a day is made anew.
  std::time_t tomorrow = std::time(nullptr) + 24 * 3600;
  // X509_cmp_time gives a positive number when the end lies after `tomorrow` and 0 when it cannot
  // read the time, so an unreadable date also leads to a new authority.
  return X509_cmp_time(X509_get0_notAfter(cert.get()), &tomorrow) > 0;
}

// Writes the private key and the certificate as PEM files under the names loadAuthority() reads.
// The result of creating the directory is not checked here, since a missing directory makes the
// open below fail.
bool saveAuthority(const std::string& directory, EVP_PKEY* key, X509* cert) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  std::string keyPath = directory + "/ca-key.pem";
  // Opened by hand rather than with fopen because the mode 0600 lets the owner alone read a newly
  // created key file.
  foundation::FileDescriptor fd(::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return false;
  FILE* keyFile = ::fdopen(fd.get(), "w");
  if (!keyFile) return false;
  fd.release();  // the stream owns it now
  bool ok = PEM_write_PrivateKey(keyFile, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closing writes out what is still buffered, so its result counts too. It stands on the left of
  // the && so that the stream is closed even after a failed write.
  ok = std::fclose(keyFile) == 0 && ok;
  FILE* certFile = std::fopen((directory + "/ca.pem").c_str(), "w");
  if (!certFile) return false;
  ok = PEM_write_X509(certFile, cert) == 1 && ok;
  return std::fclose(certFile) == 0 && ok;
}

// Gets the authority first, from the kept directory or new, then makes a server certificate that
// matches the wanted mode. caPath is set at the end and names the file a client needs for its
// trust store.
bool TestServer::Impl::makeCertificates() {
  const std::string& kept = options.authorityDirectory;
  // Reusing the kept authority lets a client that already has its ca.pem accept the server again
  // after a restart. A kept one is made for 365 days, a throwaway one for the default seven.
  if (kept.empty() || !loadAuthority(kept, caKey, caCert)) {
    caKey.reset(EVP_EC_gen("P-256"));
    if (!caKey) return false;
    caCert =
        makeCertificate(caKey.get(), "Tidewell Test CA", nullptr, nullptr, true, "DNS:localhost,IP:127.0.0.1",
                        kept.empty() ? Validity{} : Validity{-3600, 365L * 24 * 3600});
    if (!caCert) return false;
    if (!kept.empty() && !saveAuthority(kept, caKey.get(), caCert.get())) return false;
  }
  // The server's own key is made at each start and not written to disk.
  serverKey.reset(EVP_EC_gen("P-256"));
  if (!serverKey) return false;
  switch (options.certificate) {
    case Certificate::trusted:
      serverCert = makeCertificate(serverKey.get(), "localhost", caCert.get(), caKey.get(), false);
      break;
    // Signed with its own key, so its chain does not lead to the authority in caFile().
    case Certificate::untrusted:
      serverCert = makeCertificate(serverKey.get(), "localhost", nullptr, nullptr, false);
      break;
    case Certificate::wrongHost:
      serverCert = makeCertificate(serverKey.get(), "elsewhere.invalid", caCert.get(), caKey.get(), false,
                                   "DNS:elsewhere.invalid");
      break;
    // Valid from two days ago until one day ago, so that the date is the one thing wrong with it.
    case Certificate::expired:
      serverCert = makeCertificate(serverKey.get(), "localhost", caCert.get(), caKey.get(), false,
                                   "DNS:localhost,IP:127.0.0.1", Validity{-2L * 24 * 3600, -24L * 3600});
      break;
  }
  if (!serverCert) return false;

  if (!kept.empty()) {
    caPath = kept + "/ca.pem";
    return true;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "tidewell-testserver-XXXXXX").string();
  // mkdtemp replaces the X characters in place and creates the directory. tempDir is set after
  // that, because stop() deletes whatever it names.
  if (!mkdtemp(pattern.data())) return false;
  tempDir = pattern;
  caPath = tempDir + "/ca.pem";
  FILE* file = std::fopen(caPath.c_str(), "w");
  if (!file) return false;
  bool ok = PEM_write_X509(file, caCert.get()) == 1;
  return std::fclose(file) == 0 && ok;
}

// The order matters. Handlers waiting in stall() or sleepFor() occupy workers that the servers
// wait for, so they are woken first; then the servers stop, the threads are joined, and the server
// objects go last because the threads use them.
void TestServer::Impl::stop() {
  {
    // Set under the mutex so that a handler between its check and its wait cannot miss the
    // notification.
    std::lock_guard lock(mutex);
    stopping = true;
  }
  stopCondition.notify_all();
  if (https) https->stop();
  if (http) http->stop();
  // The constructor may have given up before it started the threads, so they are not joined
  // blindly.
  if (httpsThread.joinable()) httpsThread.join();
  if (httpThread.joinable()) httpThread.join();
  https.reset();
  http.reset();
  // Empty when the authority lives in a kept directory, which must survive this.
  if (!tempDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tempDir, ec);
  }
}

// Called once per server. Routes are tried in the order they are added, so the catch-all pattern
// has to come last.
void TestServer::Impl::installRoutes(httplib::Server& server, bool tls) {
  // A stalled or throttled request keeps a worker for its whole life, so the pool is large enough
  // for many of them beside ordinary ones.
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Idle connections hold a worker until this passes, and the server's stop waits for them.
  server.set_keep_alive_timeout(1);
  server.set_read_timeout(std::chrono::seconds(10));
  server.set_write_timeout(std::chrono::seconds(10));
  // An answer without a body (a 304) goes out in small writes; with Nagle's algorithm the last
  // waits for the client's delayed acknowledgement, some 40 ms, which no real server adds.
  server.set_tcp_nodelay(true);

  // Runs before the route is chosen, and "Unhandled" lets the request go on to it. The log entry
  // is copied first, so it shows the headers as they came and not as rewritten below.
  server.set_pre_routing_handler([this, tls](const httplib::Request& req, httplib::Response&) {
    LoggedRequest entry;
    entry.method = req.method;
    entry.path = req.path;
    entry.target = req.target;
    entry.tls = tls;
    for (const auto& [name, value] : req.headers)
      entry.headers.emplace_back(name, value);
    {
      // The lock ends with this block because servedAt() below takes the same mutex.
      std::lock_guard lock(mutex);
      log.push_back(std::move(entry));
    }
    // Byte ranges are answered by the media route itself, which also knows If-Range and the
    // modes that ignore ranges; the library must not cut the body a second time. The request
    // object is the server's own, not a constant.
    const_cast<httplib::Request&>(req).ranges.clear();
    // The library compresses with brotli at its highest quality when a client accepts it, which
    // takes seconds for a feed of a few megabytes; gzip, which feed servers use, stays offered.
    // A fixture's gzip coding is the route's own (made once); the library does not code it again.
    bool fixture = servedAt(req.path) != nullptr;
    bool acceptsGzip = false;
    auto& headers = const_cast<httplib::Request&>(req).headers;
    for (auto& [name, value] : headers)
      if (foundation::equalsIgnoreCaseASCII(name, "Accept-Encoding")) {
        // For a client sending "gzip, br;q=0.9", an ordinary route is left with "gzip", which the
        // library may apply. A fixture's request is left with nothing and gets the mark that
        // handleFile() looks for.
        value = withoutCoding(value, "br");
        if (fixture) value = withoutCoding(value, "gzip", &acceptsGzip);
      }
    if (acceptsGzip) headers.emplace(kFixtureGzipMark, "1");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Looks for an answer in a fixed order: a fault variant, one set by setSearchResult(), the
  // catalog's file for the term, and last an empty result with 200.
  server.Get("/search", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_param("variant")) {
      std::string variant = req.get_param_value("variant");
      if (variant == "stall") return stall(res);
      auto answer = searchVariant(variant, paramSize(req, "size", 16 * 1024 * 1024));
      res.status = answer ? answer->status : 404;
      res.set_content(answer ? answer->body : std::string("no such search variant\n"),
                      "text/javascript; charset=utf-8");
      return;
    }
    std::string term = req.get_param_value("term");
    std::optional<std::pair<std::string, int>> answer;
    std::chrono::milliseconds delay{0};
    {
      // The answer and delay are copied out so that the lock is free before sleepFor(), which
      // takes it again. A test may replace them while this request waits.
      std::lock_guard lock(mutex);
      auto it = searchResults.find(term);
      if (it != searchResults.end()) answer = it->second;
      if (auto d = searchDelays.find(term); d != searchDelays.end()) delay = d->second;
    }
    // A slow answer for one term, so that a test can make an earlier search answer last.
    if (delay.count() > 0 && !sleepFor(delay)) return;
    if (!answer && !options.catalogDirectory.empty()) {
      // Terms are file names in the catalog only when they are plain words.
      std::string name = foundation::toLowerASCII(term);
      // This also rules out slashes and dots, so the term cannot lead out of the search directory.
      bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-' || c == '_';
      });
      if (plain) {
        std::ifstream in(std::filesystem::path(options.catalogDirectory) / "search" / (name + ".json"),
                         std::ios::binary);
        if (in) answer = std::pair{std::string(std::istreambuf_iterator<char>(in), {}), 200};
      }
    }
    if (!answer) answer = std::pair{std::string(R"({"resultCount":0,"results":[]})"), 200};
    res.status = answer->second;
    res.set_content(answer->first, "text/javascript; charset=utf-8");
  });

  server.Get("/ok",
             [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });

  server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    // For example, "/status/503?retryafter=5" answers 503 with Retry-After: 5.
    res.status = std::stoi(req.matches[1]);
    if (req.has_param("retryafter")) res.set_header("Retry-After", req.get_param_value("retryafter"));
    res.set_content("status " + std::string(req.matches[1]) + "\n", "text/plain");
  });

  // The number is how many redirects come before the target: "/redirect/3" leads to 2, then 1,
  // then "/ok" or the `to` address. Zero still redirects once.
  server.Get(R"(/redirect/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int hops = std::stoi(req.matches[1]);
    std::string to = req.has_param("to") ? req.get_param_value("to") : "/ok";
    int code = static_cast<int>(paramNumber(req, "code", 302));
    if (hops <= 1) {
      res.set_redirect(to, code);
      return;
    }
    // `to` arrives decoded, so it is encoded again; otherwise an "&" in it would end the parameter
    // at the next hop.
    res.set_redirect("/redirect/" + std::to_string(hops - 1) +
                         "?to=" + httplib::detail::encode_query_param(to) + "&code=" + std::to_string(code),
                     code);
  });

  server.Get("/redirect-loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/redirect-loop", 302);
  });

  server.Get("/stall", [this](const httplib::Request&, httplib::Response& res) { stall(res); });
  server.Get("/stall-headers", [this](const httplib::Request&, httplib::Response& res) { stall(res); });

  server.Get("/loop",
             [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  // Leads to the counted form above, which makes one redirect more than `n`: "/redirect?n=3" takes
  // four in all.
  server.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/redirect/" + std::to_string(std::max<std::uint64_t>(paramNumber(req, "n", 1), 1)),
                     302);
  });
  server.Get("/bigheader", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Padding",
                   std::string(static_cast<std::size_t>(paramSize(req, "size", 200 * 1024)), 'p'));
    res.set_content("ok", "text/plain");
  });
  server.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("u"), static_cast<int>(paramNumber(req, "code", 302)));
  });

  // Media in one fault mode each; `size` takes K/M/G suffixes here.
  using Params = std::vector<std::pair<std::string, std::string>>;
  // Turns a path and a function giving fixed parameters into a handler. Both are captured by
  // value, since the handler lives longer than this call. The size is parsed here and passed on in
  // plain digits because handleMedia() reads no suffixes: "2M" becomes 2097152.
  auto media = [this](const char* path, auto params) {
    return [this, path, params](const httplib::Request& req, httplib::Response& res) {
      forwardToMedia(req, res, params(req, faultMediaSize(path, req)));
    };
  };
  server.Get("/ranged", media("/ranged", [](auto&, std::uint64_t size) {
               return Params{{"size", std::to_string(size)}};
             }));
  // Answers a range request with 200 and the whole body, as a server without range support does.
  server.Get("/norange", media("/norange", [](auto&, std::uint64_t size) {
               return Params{{"size", std::to_string(size)}, {"range", "ignore"}};
             }));
  // The bytes and the ETag differ from one request to the next, so a resume with If-Range gets the
  // new body from its start.
  server.Get("/changing", media("/changing", [](auto&, std::uint64_t size) {
               return Params{{"size", std::to_string(size)}, {"etag", "changing"}};
             }));
  // Breaks off at `at` in each answer, half way by default, while the header declares the full
  // length: with the default 10 MiB, after 5 MiB.
  server.Get("/truncate", media("/truncate", [](const httplib::Request& req, std::uint64_t size) {
               return Params{{"size", std::to_string(size)},
                             {"drop", std::to_string(paramSize(req, "at", size / 2))}};
             }));
  // Breaks off the first answer only and without a declared length; a client can tell from the
  // missing final chunk.
  server.Get("/chunked-cut", media("/chunked-cut", [](const httplib::Request& req, std::uint64_t size) {
               return Params{{"size", std::to_string(size)},
                             {"chunked", "1"},
                             {"dropfirst", std::to_string(paramSize(req, "at", size / 2))}};
             }));
  server.Get("/close-delimited", media("/close-delimited", [](auto&, std::uint64_t size) {
               return Params{{"size", std::to_string(size)}, {"closedelimited", "1"}};
             }));
  // One byte a second unless `bps` says otherwise, so even a small body lasts.
  server.Get(
      "/slow", media("/slow", [](const httplib::Request& req, std::uint64_t size) {
        return Params{{"size", std::to_string(size)}, {"rate", std::to_string(paramSize(req, "bps", 1))}};
      }));
  server.Get("/gen", media("/gen", [](const httplib::Request& req, std::uint64_t size) {
               Params params{{"size", std::to_string(size)}};
               if (req.has_param("bps"))
                 params.emplace_back("rate", std::to_string(paramSize(req, "bps", 0)));
               return params;
             }));
  // The first answer breaks off so that the client resumes. With 1 MiB the break comes at 524288,
  // and a resume from there is answered from 262144, as handleMedia() halves the start.
  server.Get("/badrange", media("/badrange", [](const httplib::Request& req, std::uint64_t size) {
               return Params{{"size", std::to_string(size)},
                             {"badrange", "1"},
                             {"dropfirst", std::to_string(paramSize(req, "at", size / 2))}};
             }));
  server.Get("/gzip", [this](const httplib::Request& req, httplib::Response& res) { handleGzip(req, res); });
  server.Get("/gen-feed",
             [this](const httplib::Request& req, httplib::Response& res) { handleGeneratedFeed(req, res); });
  // The default depth and size here are repeated in handleSha() and must stay equal, or the hash
  // no longer describes this body.
  server.Get(R"(/feed/([a-z0-9]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    auto body = faultFeed(name, paramSize(req, "d", 100000), paramSize(req, "size", 32 * 1024 * 1024));
    if (!body) {
      res.status = 404;
      res.set_content("no such fault feed\n", "text/plain");
      return;
    }
    // The HTML page comes as a web server's error page does: with 200 and text/html; the bad
    // UTF-8 under a charset that promises UTF-8 (or, with `charset=none`, under none).
    std::string type = name == "html" ? "text/html" : name == "cp1251" ? "text/xml" : "application/rss+xml";
    if (name == "badutf8" && req.get_param_value("charset") != "none") type += "; charset=utf-8";
    res.set_content(*body, type);
  });
  // The logged requests of one path, a line each: the target and the Range header as sent.
  server.Get("/requests", [this](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.get_param_value("path"), lines;
    {
      std::lock_guard lock(mutex);
      // A request without a Range header shows "-", so a line has two fields either way.
      for (const auto& entry : log)
        if (entry.path == path) lines += entry.target + "\t" + entry.header("Range").value_or("-") + "\n";
    }
    res.set_content(lines, "text/plain");
  });
  server.Get("/sha", [this](const httplib::Request& req, httplib::Response& res) { handleSha(req, res); });

  // The part after "/media/" is ignored: the parameters alone decide the body, so a test or a feed
  // can use whatever name it likes.
  server.Get(R"(/media(/.*)?)", [this](const httplib::Request& req, httplib::Response& res) {
    handleMedia(req, res, hit(req.target));
  });

  server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handleFile(req, res); });
}

// A conditional GET of a fixture whose headers carry validators: If-None-Match naming its ETag
// (or "*"), or, without If-None-Match, If-Modified-Since equal to its Last-Modified.
static bool fixtureNotModified(const TestServer::Fixture& fixture, const httplib::Request& req) {
  // Header names compare without regard to case, as HTTP requires, so a fixture may spell them in
  // its own way.
  auto field = [&](const char* name) -> std::optional<std::string> {
    for (const auto& [key, value] : fixture.headers)
      if (strcasecmp(key.c_str(), name) == 0) return value;
    return std::nullopt;
  };
  // When this header is present it decides alone: a tag that does not match returns false without
  // a look at the date.
  if (req.has_header("If-None-Match")) {
    auto tag = field("ETag");
    std::stringstream tags(req.get_header_value("If-None-Match"));
    std::string each;
    // Goes through a list such as "\"a\", \"b\"", trims the spaces and compares whole tags. A
    // fixture without an ETag matches nothing, not even "*".
    while (tag && std::getline(tags, each, ',')) {
      each.erase(0, each.find_first_not_of(' '));
      each.erase(each.find_last_not_of(' ') + 1);
      if (each == *tag || each == "*") return true;
    }
    return false;
  }
  auto lastModified = field("Last-Modified");
  return lastModified && req.has_header("If-Modified-Since") &&
         req.get_header_value("If-Modified-Since") == *lastModified;
}

// Gives the file as served, reading it anew only after a change. nullptr covers the cases of no
// catalog, a refused path and an unreadable file, which handleFile() answers with 404.
std::shared_ptr<TestServer::Impl::ServedFixture> TestServer::Impl::catalogFile(const std::string& path) {
  if (options.catalogDirectory.empty()) return nullptr;
  // Only plain relative paths inside the catalog: no "..", no hidden files.
  std::filesystem::path relative;
  bool safe = path.size() > 1 && path[0] == '/';
  std::stringstream segments(path.substr(1));
  std::string segment;
  while (safe && std::getline(segments, segment, '/')) {
    // The leading dot covers ".", ".." and hidden names alike, and an empty segment refuses a
    // double slash: "/feeds/a.xml" passes, "/feeds//a.xml" and "/../a.xml" do not.
    if (segment.empty() || segment[0] == '.' || segment.find('\\') != std::string::npos) safe = false;
    relative /= segment;
  }
  if (!safe) return nullptr;
  std::filesystem::path file = std::filesystem::path(options.catalogDirectory) / relative;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return nullptr;
  // The time and size are taken before the file is read. If it changes in between, the entry
  // carries the old values and the next request reads the file again.
  auto modified = std::filesystem::last_write_time(file, ec);
  if (ec) return nullptr;
  auto size = std::filesystem::file_size(file, ec);
  if (ec) return nullptr;
  {
    // The file is read outside the lock, so a large one does not hold up other requests. Two first
    // requests may both read it; each serves its own copy and the later one stays in the map.
    std::lock_guard lock(mutex);
    auto it = catalogFiles.find(path);
    if (it != catalogFiles.end() && it->second.modified == modified && it->second.size == size)
      return it->second.served;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return nullptr;
  Fixture read;
  read.body.assign(std::istreambuf_iterator<char>(in), {});
  read.contentType = contentTypeFor(file);
  auto served = std::make_shared<ServedFixture>(std::move(read));
  std::lock_guard lock(mutex);
  catalogFiles[path] = CatalogEntry{modified, size, served};
  return served;
}

// A fixture hides a catalog file at the same path. The lock is released before catalogFile(),
// which takes it again.
std::shared_ptr<TestServer::Impl::ServedFixture> TestServer::Impl::servedAt(const std::string& path) {
  {
    std::lock_guard lock(mutex);
    auto it = fixtures.find(path);
    if (it != fixtures.end()) return it->second;
  }
  return catalogFile(path);
}

// Serves what no other route took. A whole answer, a cut one and a gzip-coded one part ways below,
// in an order that matters: a 304 comes before a cut, and a cut body is sent uncoded.
void TestServer::Impl::handleFile(const httplib::Request& req, httplib::Response& res) {
  std::shared_ptr<ServedFixture> served = servedAt(req.path);
  const Fixture* fixture = served ? &served->fixture : nullptr;
  if (!fixture) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }
  res.status = fixture->status;
  // Set before the conditional check so that a 304 carries the ETag and Last-Modified too.
  for (const auto& [name, value] : fixture->headers)
    res.set_header(name, value);
  if (fixture->status == 200 && fixtureNotModified(*fixture, req)) {
    res.status = 304;
    return;
  }
  std::string type = fixture->contentType;
  if (!fixture->charset.empty()) type += "; charset=" + fixture->charset;
  std::optional<std::size_t> cutAfter;
  {
    std::lock_guard lock(mutex);
    if (auto it = fixtureCuts.find(req.path); it != fixtureCuts.end()) cutAfter = it->second;
  }
  if (cutAfter) {
    // Shares the fixture's bytes (the aliasing constructor keeps the fixture alive).
    std::shared_ptr<const std::string> body(served, &served->fixture.body);
    std::size_t cut = std::min(*cutAfter, body->size());
    // Declares the full length but refuses to go on at the cut, which closes the connection early.
    // For a body of 1000 bytes and a cut of 300, the client is promised 1000 and receives 300.
    res.set_content_provider(body->size(), type,
                             [body, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               if (offset >= cut) return false;
                               std::size_t n = std::min({length, cut - offset, std::size_t{64} * 1024});
                               return sink.write(body->data() + offset, n);
                             });
    return;
  }
  if (fixture->status == 200 && req.has_header(kFixtureGzipMark)) {
    res.set_header("Content-Encoding", "gzip");
    // Tells caches that the answer depends on Accept-Encoding, so that a coded copy does not reach
    // a client that cannot read it.
    res.set_header("Vary", "Accept-Encoding");
    res.set_content(served->gzipCoded(), type);
    return;
  }
  res.set_content(fixture->body, type);
}

void TestServer::Impl::handleGzip(const httplib::Request& req, httplib::Response& res) {
  // A gzip-coded body with Content-Encoding: ranges and validators count the coded bytes, as they
  // do on the wire.
  const std::string body = gzipped(
      mediaBytes(paramNumber(req, "seed", 0), 0, static_cast<std::size_t>(faultMediaSize("/gzip", req))));
  const std::uint64_t previousHits = hit(req.target);
  const std::string etag = "\"gzip-" + std::to_string(body.size()) + "\"";
  res.set_header("ETag", etag);
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("Content-Encoding", "gzip");
  std::uint64_t first = 0, length = body.size();
  ParsedRange range = parseRange(req.get_header_value("Range"), body.size());
  // A range counts only if the client still has this body: an If-Range that differs from the ETag
  // gives the whole of it with 200.
  bool useRange = range.present && (!req.has_header("If-Range") || req.get_header_value("If-Range") == etag);
  if (useRange && !range.satisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(body.size()));
    res.set_content("", "application/octet-stream");
    return;
  }
  if (useRange) {
    first = range.range.first;
    length = range.range.last - first + 1;
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                        std::to_string(range.range.last) + "/" + std::to_string(body.size()));
  }
  std::optional<std::uint64_t> dropAfter;
  // Counts bytes of this answer, not positions in the body, and applies to the first request for
  // the target alone, so a retry gets through.
  if (req.has_param("dropfirst") && previousHits == 0) dropAfter = paramSize(req, "dropfirst", 0);
  // Shared with the provider because it runs after this method has returned and `body` is gone.
  auto slice = std::make_shared<std::string>(body.substr(first, length));
  res.set_content_provider(static_cast<size_t>(length), "audio/mpeg",
                           [slice, dropAfter](size_t offset, size_t, httplib::DataSink& sink) {
                             if (dropAfter && offset >= *dropAfter) return false;
                             std::size_t n = std::min<std::size_t>(slice->size() - offset, 64 * 1024);
                             // Shortens the last piece so that the break falls exactly on the
                             // wanted byte and not at the end of a 64 KiB block.
                             if (dropAfter) n = std::min<std::size_t>(n, *dropAfter - offset);
                             return sink.write(slice->data() + offset, n);
                           });
}

void TestServer::Impl::handleGeneratedFeed(const httplib::Request& req, httplib::Response& res) {
  // `size` bytes of feed made while it is sent: a channel of empty items, so no memory or disk
  // holds it here.
  const std::uint64_t size = paramSize(req, "size", 1024 * 1024);
  const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\"><channel>\n";
  const std::string tail = "</channel></rss>\n";
  // The frame takes 85 bytes and an item 8, so the feed is up to 7 bytes short of `size`: 1048576
  // gives 131061 items and 1048573 bytes. A size below the frame gives a feed without items.
  const std::uint64_t items =
      size > head.size() + tail.size() ? (size - head.size() - tail.size()) / kGeneratedItem.size() : 0;
  const std::uint64_t total = head.size() + items * kGeneratedItem.size() + tail.size();
  res.set_content_provider(static_cast<size_t>(total), "application/rss+xml",
                           [this, head, tail, items](size_t offset, size_t, httplib::DataSink& sink) {
                             // Checked for each piece, so that a feed of many gigabytes does not
                             // keep stop() waiting.
                             if (isStopping()) return false;
                             std::string piece;
                             if (offset < head.size()) {
                               piece = head.substr(offset);
                             } else if (offset < head.size() + items * kGeneratedItem.size()) {
                               // Pieces hold whole items, so the offset stays on the edge of one
                               // and `left` divides evenly. At most 8192 items, or 64 KiB, are
                               // built at a time.
                               std::uint64_t left = head.size() + items * kGeneratedItem.size() - offset;
                               std::uint64_t count =
                                   std::min<std::uint64_t>(left / kGeneratedItem.size(), 8192);
                               for (std::uint64_t i = 0; i < count; ++i)
                                 piece += kGeneratedItem;
                             } else {
                               piece = tail.substr(offset - head.size() - items * kGeneratedItem.size());
                             }
                             return sink.write(piece.data(), piece.size());
                           });
}

void TestServer::Impl::handleSha(const httplib::Request& req, httplib::Response& res) {
  // The SHA-256 of the body that a plain GET of `path` answers, for the routes whose bodies are
  // fixed by their target; /changing takes `version=n` for its n-th answer.
  std::string target = req.get_param_value("path");
  auto question = target.find('?');
  // A made-up request holding the asked target's parameters, so that the same helpers with the
  // same defaults read them as for a real one.
  httplib::Request asked;
  asked.path = target.substr(0, question);
  if (question != std::string::npos)
    httplib::detail::parse_query_text(target.substr(question + 1), asked.params);
  const std::string& path = asked.path;
  Sha256 sha;
  // Hashes in pieces of 1 MiB, so that a body of many gigabytes needs no more memory than that.
  auto hashMedia = [&](std::uint64_t seed, std::uint64_t size) {
    for (std::uint64_t offset = 0; offset < size; offset += 1 << 20)
      sha.add(mediaBytes(seed, offset,
                         static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, 1 << 20))));
  };
  std::shared_ptr<ServedFixture> served;
  {
    // Looks at the fixtures alone. The reference is kept in `served`, so the hashing below runs
    // without the lock. The hash is of the uncoded body.
    std::lock_guard lock(mutex);
    auto it = fixtures.find(path);
    if (it != fixtures.end()) served = it->second;
  }
  const Fixture* fixture = served ? &served->fixture : nullptr;
  const std::uint64_t seed = paramNumber(asked, "seed", 0);
  if (fixture) {
    sha.add(fixture->body);
  } else if (isFaultMediaPath(path)) {
    // Adding the version repeats what handleMedia() does with its count of earlier requests, so
    // version=0 is the first answer and version=1 the second.
    hashMedia(seed + (path == "/changing" ? paramNumber(asked, "version", 0) : 0),
              faultMediaSize(path, asked));
  } else if (path == "/media" || path.rfind("/media/", 0) == 0) {
    hashMedia(seed + (asked.get_param_value("etag") == "changing" ? paramNumber(asked, "version", 0) : 0),
              paramNumber(asked, "size", 1024));
  } else if (path == "/gzip") {
    // The ETag and ranges of /gzip refer to coded bytes, so the hash does too: it is taken before
    // a client decodes the body.
    sha.add(gzipped(mediaBytes(seed, 0, static_cast<std::size_t>(faultMediaSize("/gzip", asked)))));
  } else if (path.rfind("/feed/", 0) == 0) {
    auto body =
        faultFeed(path.substr(6), paramSize(asked, "d", 100000), paramSize(asked, "size", 32 * 1024 * 1024));
    if (!body) {
      res.status = 404;
      res.set_content("no such body\n", "text/plain");
      return;
    }
    sha.add(*body);
  } else {
    res.status = 404;
    res.set_content("no fixed body at that path\n", "text/plain");
    return;
  }
  res.set_content(sha.hex() + "\n", "text/plain");
}

// Settles the faults and the validators first, then the range, and last how the body is sent.
// `previousHits` drives whatever differs between the first request and later ones.
void TestServer::Impl::handleMedia(const httplib::Request& req, httplib::Response& res,
                                   std::uint64_t previousHits) {
  const std::uint64_t size = paramNumber(req, "size", 1024);
  const std::string etagMode = req.get_param_value("etag");
  const bool changing = etagMode == "changing";
  // With etag=changing the seed moves on by one per request, so the bytes really differ and not
  // just the tag.
  const std::uint64_t seed = paramNumber(req, "seed", 0) + (changing ? previousHits : 0);
  const std::uint64_t rate = paramNumber(req, "rate", 0);
  const std::uint64_t delayMs = paramNumber(req, "delay", 0);
  const std::string validators = req.has_param("validators") ? req.get_param_value("validators") : "both";
  const bool ignoreRange = req.get_param_value("range") == "ignore";
  const bool ignoreIfRange = req.get_param_value("ifrange") == "ignore";
  // Neither form declares a size: chunked coding, or a body that ends when the connection closes.
  const bool closeDelimited = req.has_param("closedelimited");
  const bool chunked = req.has_param("chunked") || closeDelimited;
  // Playable audio instead of the seeded bytes (the demo's episodes).
  const bool wave = req.get_param_value("format") == "wav";
  const std::string type = req.has_param("type") ? req.get_param_value("type")
                           : wave                ? "audio/wav"
                                                 : "audio/mpeg";
  // Both count bytes sent in this answer. `drop` breaks each one; `dropfirst` breaks the first and
  // overrides `drop` there, so the two can give different places for the first and later tries.
  std::optional<std::uint64_t> dropAfter;
  if (req.has_param("drop")) dropAfter = paramNumber(req, "drop", 0);
  if (req.has_param("dropfirst") && previousHits == 0) dropAfter = paramNumber(req, "dropfirst", 0);
  std::optional<std::uint64_t> stallAfter;
  if (req.has_param("stallafter")) stallAfter = paramNumber(req, "stallafter", 0);

  // Waits before anything is sent, so the client sees a slow first byte. False means that the
  // server is stopping.
  if (delayMs > 0 && !sleepFor(std::chrono::milliseconds(delayMs))) return;

  if (req.has_param("status")) {
    // "status=503&times=2" fails the first two requests, with 0 and 1 before them, and serves the
    // third. Without `times` the failure is permanent.
    const std::uint64_t times = paramNumber(req, "times", UINT64_MAX);
    if (previousHits < times) {
      res.status = static_cast<int>(paramNumber(req, "status", 500));
      if (req.has_param("retryafter")) res.set_header("Retry-After", req.get_param_value("retryafter"));
      res.set_content("status " + std::to_string(res.status) + "\n", "text/plain");
      return;
    }
  }

  std::string etag;
  // Other values of `validators`, such as "none", send neither header, and then no If-Range can
  // match.
  if (validators == "both" || validators == "etag") {
    // A changing body of 1000 bytes with seed 5 has the tag "1000-7-v2" at its third request: two
    // earlier ones moved the seed to 7.
    etag = changing ? "\"" + std::to_string(size) + "-" + std::to_string(seed) + "-v" +
                          std::to_string(previousHits) + "\""
                    : mediaETag(size, seed);
    res.set_header("ETag", etag);
  }
  const bool lastModified = validators == "both" || validators == "lastmodified";
  if (lastModified) res.set_header("Last-Modified", kMediaLastModified);

  std::uint64_t first = 0, length = size;
  // Without a declared length there is nothing to count ranges against, so those forms ignore
  // Range and do not offer it.
  if (!ignoreRange && !chunked) {
    res.set_header("Accept-Ranges", "bytes");
    ParsedRange range = parseRange(req.get_header_value("Range"), size);
    bool useRange = range.present;
    if (useRange && req.has_header("If-Range") && !ignoreIfRange) {
      std::string ifRange = req.get_header_value("If-Range");
      // The client may name either validator, but only one that was sent. If it does not match,
      // the body has changed since, and the whole of it goes out instead of a piece that would not
      // fit.
      useRange = (!etag.empty() && ifRange == etag) || (lastModified && ifRange == kMediaLastModified);
    }
    if (useRange && !range.satisfiable) {
      res.status = 416;
      // Tells the client the real size, from which it can see that it already has everything.
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      res.set_content("", "text/plain");
      return;
    }
    if (useRange && req.has_param("badrange") && range.range.first > 0) {
      // A server that answers a resume from the wrong place, and says so in Content-Range.
      range.range.first /= 2;
    }
    if (useRange) {
      first = range.range.first;
      length = range.range.last - range.range.first + 1;
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(range.range.first) + "-" +
                                          std::to_string(range.range.last) + "/" + std::to_string(size));
    }
  }
  // The library marks a status not yet set with -1. A 206 chosen above stays.
  if (res.status == -1) res.status = 200;
  if (length == 0 && !chunked) {
    res.set_content("", type);
    return;
  }

  // Lives outside the handler because the library calls the provider again and again after it has
  // returned. The clock starts here, after `delay`, so the wait does not count towards the rate.
  struct Progress {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
  };
  auto progress = std::make_shared<Progress>();
  // Writes the next slice of the body; false ends the connection (a drop, a stall released by
  // the server's stop, or a client that went away).
  auto writeSlice = [this, seed, size, wave, first, length, rate, dropAfter, stallAfter,
                     progress](httplib::DataSink& sink) {
    if (progress->sent >= length) return true;
    if (dropAfter && progress->sent >= *dropAfter) return false;
    // Keeps the connection open and silent until the server stops; the client has to give up by
    // its own timeout.
    if (stallAfter && progress->sent >= *stallAfter) {
      std::unique_lock lock(mutex);
      stopCondition.wait(lock, [this] { return stopping; });
      return false;
    }
    std::uint64_t slice = std::min<std::uint64_t>(length - progress->sent, std::uint64_t{64} * 1024);
    // About a tenth of a second's worth at a time keeps the flow even: 40000 bytes for a rate of
    // 400000. At least one byte, or a rate below 10 would never advance.
    if (rate > 0) slice = std::min<std::uint64_t>(slice, std::max<std::uint64_t>(rate / 10, 1));
    // These limits make the break or stall fall on the exact byte. The checks above have returned
    // once it is reached, so neither subtraction goes below zero.
    if (dropAfter) slice = std::min(slice, *dropAfter - progress->sent);
    if (stallAfter) slice = std::min(slice, *stallAfter - progress->sent);
    if (rate > 0) {
      // Due times count from the start, not from the last slice, so small delays do not add up: at
      // 400000 bytes a second, the slice after 80000 bytes is due at 200 ms. The first goes out at
      // once.
      auto due = progress->start + std::chrono::microseconds(progress->sent * 1000000 / rate);
      if (!sleepFor(due - std::chrono::steady_clock::now())) return false;
    } else if (isStopping()) {
      return false;
    }
    // Positions count from the start of the file, so a resumed range joins the earlier part
    // exactly.
    std::string bytes = wave ? waveBytes(seed, size, first + progress->sent, static_cast<std::size_t>(slice))
                             : mediaBytes(seed, first + progress->sent, static_cast<std::size_t>(slice));
    if (!sink.write(bytes.data(), bytes.size())) return false;
    // Advanced only after a successful write, since the next slice, its due time and the end of
    // the body all follow from it.
    progress->sent += slice;
    return true;
  };
  // Tested before `chunked`, which is also true in this case. Without a length the provider itself
  // must report the end with done(), even when the body is empty.
  if (closeDelimited) {
    res.set_content_provider(type, [writeSlice, progress, length](size_t, httplib::DataSink& sink) {
      if (!writeSlice(sink)) return false;
      if (progress->sent >= length) sink.done();
      return true;
    });
  } else if (chunked) {
    res.set_chunked_content_provider(type, [writeSlice, progress, length](size_t, httplib::DataSink& sink) {
      if (!writeSlice(sink)) return false;
      if (progress->sent >= length) sink.done();
      return true;
    });
  } else {
    // Here the library knows the length and stops asking once it has been written, so no done() is
    // needed.
    res.set_content_provider(
        static_cast<size_t>(length), type,
        [writeSlice](size_t, size_t, httplib::DataSink& sink) { return writeSlice(sink); });
  }
}

// Gives the first header of that name, whatever its case, and nullopt when there is none.
std::optional<std::string> TestServer::LoggedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (foundation::equalsIgnoreCaseASCII(key, name)) return value;
  return std::nullopt;
}

TestServer::TestServer() : TestServer(Options{}) {}

// A failure does not throw: it leaves a message in startError() and makes isRunning() false. The
// destructor copes with whatever had been set up by then.
TestServer::TestServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (!impl_->makeCertificates()) {
    impl_->error = "cannot make the test certificates";
    return;
  }
  impl_->https = std::make_unique<httplib::SSLServer>(impl_->serverCert.get(), impl_->serverKey.get());
  impl_->http = std::make_unique<httplib::Server>();
  if (!impl_->https->is_valid()) {
    impl_->error = "cannot set up TLS";
    return;
  }
  impl_->installRoutes(*impl_->https, true);
  impl_->installRoutes(*impl_->http, false);
  // Gives the port bound, or -1. Port 0 lets the system choose a free one, so that servers in
  // parallel tests do not collide.
  auto bind = [](httplib::Server& server, int port) {
    // Address reuse only: the library's default also sets SO_REUSEPORT, with which a second
    // server binds a port that is taken and the two share its connections.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (port == 0) return server.bind_to_any_port("127.0.0.1");
    return server.bind_to_port("127.0.0.1", port) ? port : -1;
  };
  impl_->httpsPort = bind(*impl_->https, impl_->options.httpsPort);
  impl_->httpPort = bind(*impl_->http, impl_->options.httpPort);
  if (impl_->httpsPort <= 0 || impl_->httpPort <= 0) {
    impl_->error = "cannot bind a port on 127.0.0.1";
    return;
  }
  // The servers are already bound, so connections made from here on queue up even before the loop
  // runs. The threads use plain pointers, which stop() keeps valid by joining before it resets the
  // servers.
  impl_->httpsThread = std::thread([server = impl_->https.get()] { server->listen_after_bind(); });
  impl_->httpThread = std::thread([server = impl_->http.get()] { server->listen_after_bind(); });
  // A stop() that comes before the accept loop runs is lost, and the loop would then never end;
  // so the constructor returns only once both loops run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(impl_->https->is_running() && impl_->http->is_running()) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() {
  impl_->stop();
}

// Tells whether the start succeeded; it does not look at the threads.
bool TestServer::isRunning() const {
  return impl_->error.empty();
}
const std::string& TestServer::startError() const {
  return impl_->error;
}
int TestServer::port() const {
  return impl_->httpsPort;
}
int TestServer::httpPort() const {
  return impl_->httpPort;
}
// The path of the authority's PEM file. When it lies in the temporary directory, it goes away with
// the server.
const std::string& TestServer::caFile() const {
  return impl_->caPath;
}

std::string TestServer::url(std::string_view pathAndQuery) const {
  return "https://127.0.0.1:" + std::to_string(impl_->httpsPort) + std::string(pathAndQuery);
}
std::string TestServer::httpURL(std::string_view pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(impl_->httpPort) + std::string(pathAndQuery);
}
std::string TestServer::localhostURL(std::string_view pathAndQuery) const {
  return "https://localhost:" + std::to_string(impl_->httpsPort) + std::string(pathAndQuery);
}

// Puts a new object in place instead of changing the old one, so answers under way finish with the
// old bytes and the gzip copy is made afresh.
void TestServer::setFixture(std::string path, Fixture fixture) {
  std::lock_guard lock(impl_->mutex);
  impl_->fixtures[std::move(path)] = std::make_shared<Impl::ServedFixture>(std::move(fixture));
}
// nullopt takes the cut away again. The path need not have a fixture yet.
void TestServer::cutFixture(const std::string& path, std::optional<std::size_t> afterBytes) {
  std::lock_guard lock(impl_->mutex);
  if (afterBytes)
    impl_->fixtureCuts[path] = *afterBytes;
  else
    impl_->fixtureCuts.erase(path);
}

// A catalog file at the same path becomes visible again, and a cut set for the path stays in
// force.
void TestServer::removeFixture(const std::string& path) {
  std::lock_guard lock(impl_->mutex);
  impl_->fixtures.erase(path);
}
void TestServer::setSearchDelay(std::string term, std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->searchDelays[std::move(term)] = delay;
}

// Terms are matched exactly here, upper and lower case included, and go before the catalog.
void TestServer::setSearchResult(std::string term, std::string json, int status) {
  std::lock_guard lock(impl_->mutex);
  impl_->searchResults[std::move(term)] = {std::move(json), status};
}

// Returns a copy, so the caller can go through it while requests are still coming in.
std::vector<TestServer::LoggedRequest> TestServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}
std::vector<TestServer::LoggedRequest> TestServer::requestsForPath(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<LoggedRequest> result;
  for (const auto& entry : impl_->log)
    if (entry.path == path) result.push_back(entry);
  return result;
}
std::size_t TestServer::requestCount(std::string_view path) const {
  return requestsForPath(path).size();
}
// Empties the log only. The hit counts go on, so a fault meant for the first request does not come
// back.
void TestServer::clearRequests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

// The stream is made of 8-byte words numbered from 0 and read from the low byte up: offset 13 is
// byte 5 of word 1, a shift of 40. mediaBytes() must follow the same scheme.
std::uint8_t TestServer::mediaByte(std::uint64_t seed, std::uint64_t offset) {
  std::uint64_t word = splitmix(splitmix(seed) ^ (offset / 8));
  return static_cast<std::uint8_t>(word >> ((offset % 8) * 8));
}

std::string TestServer::mediaBytes(std::uint64_t seed, std::uint64_t offset, std::size_t length) {
  std::string out(length, '\0');
  const std::uint64_t key = splitmix(seed);
  std::size_t i = 0;
  while (i < length) {
    std::uint64_t position = offset + i;
    std::uint64_t word = splitmix(key ^ (position / 8));
    // The first word may be entered in the middle and the last left early. Ten bytes from offset
    // 13 take bytes 5 to 7 of word 1 and 0 to 6 of word 2.
    for (unsigned b = position % 8; b < 8 && i < length; ++b, ++i)
      out[i] = static_cast<char>(static_cast<std::uint8_t>(word >> (b * 8)));
  }
  return out;
}

// Gives any slice of a WAV file of `size` bytes without making the rest. Each sample follows from
// its index and the seed alone, which is what lets a range start anywhere. `size` is needed
// because the header states it.
std::string TestServer::waveBytes(std::uint64_t seed, std::uint64_t size, std::uint64_t offset,
                                  std::size_t length) {
  constexpr std::uint64_t kHeaderBytes = 44;
  const std::uint64_t dataBytes = size > kHeaderBytes ? size - kHeaderBytes : 0;
  std::string header = "RIFF";
  // WAV numbers are little-endian: 44 is written as 2C 00 00 00.
  auto put32 = [&header](std::uint64_t value) {
    for (int b = 0; b < 4; ++b)
      header.push_back(static_cast<char>((value >> (8 * b)) & 0xFF));
  };
  auto put16 = [&header](unsigned value) {
    header.push_back(static_cast<char>(value & 0xFF));
    header.push_back(static_cast<char>((value >> 8) & 0xFF));
  };
  // The RIFF length leaves out the 8 bytes of its own tag and length field.
  put32(size >= 8 ? size - 8 : 0);
  header += "WAVEfmt ";
  put32(16);
  put16(1);  // PCM
  put16(1);  // mono
  put32(kWaveSampleRate);
  // Bytes per second, with two bytes to a mono sample; the two fields after it are the bytes per
  // sample frame and the bits per sample. They must agree with what `sample` produces.
  put32(kWaveSampleRate * 2);
  put16(2);
  put16(16);
  header += "data";
  put32(dataBytes);

  // Notes of a pentatonic scale, half a second each, faded in and out so that they do not click.
  static constexpr double kScale[] = {261.63, 293.66, 329.63, 392.00, 440.00, 523.25};
  constexpr std::uint64_t kNoteSamples = kWaveSampleRate / 2;
  constexpr double kFadeSamples = kWaveSampleRate / 100.0;
  const std::uint64_t key = splitmix(seed);
  auto sample = [&](std::uint64_t index) -> std::int16_t {
    std::uint64_t note = index / kNoteSamples;
    // The note is drawn from its number and the seed, not from the note before it, so a slice from
    // the middle plays the same tune.
    double frequency = kScale[splitmix(key ^ note) % std::size(kScale)];
    double within = static_cast<double>(index % kNoteSamples);
    // Rises from 0 over the first hundredth of a second and falls over the last. Time restarts
    // with each note, and this brings the level down before the wave jumps.
    double envelope = std::min({1.0, within / kFadeSamples, (kNoteSamples - within) / kFadeSamples});
    // A quarter of full scale keeps the tones soft and the value within about 8192, well inside 16
    // bits.
    double value = 0.25 * envelope * std::sin(2 * M_PI * frequency * within / kWaveSampleRate);
    return static_cast<std::int16_t>(value * 32767);
  };
  std::string out(length, '\0');
  for (std::size_t i = 0; i < length; ++i) {
    std::uint64_t position = offset + i;
    if (position < kHeaderBytes) {
      out[i] = header[position];
      continue;
    }
    std::uint64_t data = position - kHeaderBytes;
    // Made unsigned so that the high byte of a negative sample comes out right: -2 is 0xFFFE, sent
    // as FE and then FF. A slice may start at an odd byte, in which case it begins with a high
    // one.
    auto value = static_cast<std::uint16_t>(sample(data / 2));
    out[i] = static_cast<char>(data % 2 == 0 ? value & 0xFF : value >> 8);
  }
  return out;
}

// Derived from the size and seed alone, so a test can work out the tag it should see: 1000 bytes
// with seed 5 give "1000-5", quotes included.
std::string TestServer::mediaETag(std::uint64_t size, std::uint64_t seed) {
  return "\"" + std::to_string(size) + "-" + std::to_string(seed) + "\"";
}

std::string xmlEscaped(std::string_view text) {
  return foundation::xmlEscaped(text);
}

}  // namespace testserver
