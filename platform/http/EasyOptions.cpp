#include "http/EasyOptions.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "foundation/Log.h"
#include "tidewell/Version.h"

namespace http {

namespace {

// What a trusted file was when the store read it; a store is reused only while its files are
// unchanged (the same path, inode, size and modification time, or still missing).
struct FileIdentity {
  std::string path;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNanoseconds = 0;

  static FileIdentity of(const char* path) {
    FileIdentity identity;
    if (!path || !*path) return identity;
    identity.path = path;
    struct stat status {};
    if (::stat(path, &status) != 0) return identity;
    identity.exists = true;
    identity.device = status.st_dev;
    identity.inode = status.st_ino;
    identity.size = status.st_size;
    identity.modifiedNanoseconds =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    return identity;
  }
  bool operator==(const FileIdentity&) const = default;
};

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using StorePointer = std::unique_ptr<X509_STORE, StoreDeleter>;

// Reports once per path that a file of certificates could not be read.
void reportUnreadable(const std::string& path, const char* what) {
  unsigned long code = ERR_peek_last_error();
  char reason[256] = "unknown reason";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  static std::mutex mutex;
  static std::set<std::string> reported;
  std::lock_guard lock(mutex);
  if (reported.insert(path).second) foundation::NSLog(what, path, std::string(reason));
}

// The certificates every connection trusts: libcurl's built-in bundle and folder (the system's)
// plus TIDEWELL_CA_FILE. Reading the system's bundle costs some 25 ms, so one store is built and
// shared by the connections of every thread until one of its files, or the variable, changes.
// OpenSSL's stores are reference counted and safe to verify with from several threads.
class TrustedCertificates {
 public:
  // The store for a connection now, with a reference of the caller's own.
  StorePointer current(const char* bundle, const char* folder) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> chosen = extraFile_;
    lock.unlock();
    const char* extra = chosen ? chosen->c_str() : std::getenv("TIDEWELL_CA_FILE");
    Key key{FileIdentity::of(bundle), folder ? folder : "", FileIdentity::of(extra)};
    lock.lock();
    if (!store_ || !(key == key_)) {
      store_ = build(key);
      key_ = std::move(key);
    }
    if (!store_) return nullptr;
    X509_STORE_up_ref(store_.get());
    return StorePointer(store_.get());
  }

  void setExtraFile(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    extraFile_ = std::move(path);
  }

 private:
  struct Key {
    FileIdentity bundle;
    std::string folder;
    FileIdentity extra;
    bool operator==(const Key&) const = default;
  };

  static StorePointer build(const Key& key) {
    StorePointer store(X509_STORE_new());
    if (!store) return nullptr;
    // The flags libcurl gives the stores it builds: trusted certificates first, and a
    // certificate of the bundle is an anchor even when it is not a root.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    if (!key.bundle.path.empty() && X509_STORE_load_file(store.get(), key.bundle.path.c_str()) != 1)
      reportUnreadable(key.bundle.path, "The system's certificates in %s could not be loaded (%s)");
    // A folder of hashed names is looked up lazily, certificate by certificate.
    if (!key.folder.empty()) X509_STORE_load_path(store.get(), key.folder.c_str());
    ERR_clear_error();
    if (!key.extra.path.empty() && X509_STORE_load_file(store.get(), key.extra.path.c_str()) != 1)
      reportUnreadable(
          key.extra.path,
          "TIDEWELL_CA_FILE %s could not be loaded (%s); only the system's certificates are trusted");
    return store;
  }

  std::mutex mutex_;
  Key key_;
  StorePointer store_;
  std::optional<std::string> extraFile_;  // instead of TIDEWELL_CA_FILE, once set
};

TrustedCertificates& trustedCertificates() {
  static TrustedCertificates* certificates = new TrustedCertificates;  // used until exit
  return *certificates;
}

}  // namespace

void setExtraTrustedCertificatesFile(std::optional<std::string> path) {
  trustedCertificates().setExtraFile(std::move(path));
}

namespace {

// libcurl's own built-in bundle and folder, asked once: the handles are told to load nothing
// themselves, and each connection gets the shared store instead.
struct SystemCertificates {
  std::string bundle;
  std::string folder;
};

const SystemCertificates& systemCertificates(CURL* curl) {
  static const SystemCertificates paths = [curl] {
    SystemCertificates found;
    char* text = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CAINFO, &text) == CURLE_OK && text) found.bundle = text;
    text = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CAPATH, &text) == CURLE_OK && text) found.folder = text;
    return found;
  }();
  return paths;
}

CURLcode useTrustedCertificates(CURL*, void* sslContext, void* system) {
  const auto* paths = static_cast<const SystemCertificates*>(system);
  StorePointer store = trustedCertificates().current(paths->bundle.empty() ? nullptr : paths->bundle.c_str(),
                                                     paths->folder.empty() ? nullptr : paths->folder.c_str());
  if (!store) return CURLE_OUT_OF_MEMORY;
  // set1 takes a reference of its own; ours goes with `store`.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), store.get());
  return CURLE_OK;
}

}  // namespace

const std::string& userAgent() {
  static const std::string agent = std::string("Tidewell/") + TIDEWELL_VERSION;
  return agent;
}

void applyEasyOptions(CURL* curl, const Limits& limits, Encoding encoding) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // libcurl speaks many protocols and follows redirects without limit unless told otherwise.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl loads no certificates itself; each connection is given the one shared store of the
  // system's certificates and TIDEWELL_CA_FILE (see TrustedCertificates).
  const SystemCertificates& system = systemCertificates(curl);
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, useTrustedCertificates);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, const_cast<SystemCertificates*>(&system));
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectTime.count()));
  if (limits.stallTime.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stallTime.count()));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, std::max(limits.stallBytesPerSecond, 1L));
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTime.count()));
  if (encoding == Encoding::compressed) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent().c_str());
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
}

}  // namespace http
