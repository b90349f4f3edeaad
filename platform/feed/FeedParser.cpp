#include "feed/FeedParser.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "feed/detail/FeedCache.h"
#include "feed/detail/FeedDecoder.h"
#include "feed/detail/FeedReader.h"
#include "foundation/Dispatch.h"
#include "foundation/Log.h"
#include "foundation/MainThreadWait.h"
#include "foundation/Posix.h"
#include "foundation/Text.h"
#include "http/URLError.h"
#include "http/URLRules.h"
#include "net/SynchronousLoad.h"

namespace feed {

foundation::ErrorRef feedError(FeedErrorCode code, std::string description) {
  return foundation::Error::make(foundation::Error::kFeedDomain, static_cast<long>(code),
                                 std::move(description));
}

namespace {

using foundation::Error;
using foundation::ErrorRef;

// The same error with a description that says it was the feed's download that failed.
ErrorRef downloadError(const ErrorRef& error) {
  // Domain, code and user info are carried over, so a delegate can still tell a time-out from
  // other causes. The error must not be null.
  return Error::make(error->domain(), error->code(), "cannot load the feed: " + error->localizedDescription(),
                     error->userInfo());
}

// Failures of the way to the server, after which the kept copy stands in for the answer.
bool isOffline(const ErrorRef& error) {
  if (!error || error->domain() != Error::kURLDomain) return false;
  switch (error->code()) {
    case Error::timedOut:
    case Error::cannotFindHost:
    case Error::cannotConnectToHost:
    case Error::networkConnectionLost:
    case Error::resourceUnavailable:
    case Error::badServerResponse:
    case Error::secureConnectionFailed:
    case Error::serverCertificateUntrusted:
      return true;
    default:
      return false;
  }
}

// The raw bytes of a parse, to be read again from the first one for another decoding or the
// recovery pass: a view of the caller's bytes, or a file (the one given, or the kept copy being
// written), or bytes collected here when no file can be written.
class RawBytes {
 public:
  static RawBytes ofView(std::string_view bytes) {
    RawBytes raw;
    raw.view_ = bytes;
    return raw;
  }
  // added() counts the file's bytes as they are written or read.
  static RawBytes ofFile(int fd) {
    RawBytes raw;
    raw.fd_ = fd;
    return raw;
  }
  static RawBytes collected() {
    RawBytes raw;
    raw.collect_ = true;
    return raw;
  }

  // After a file's bytes were written or read, or collected bytes came.
  void added(std::string_view bytes) {
    size_ += bytes.size();
    if (collect_) owned_.append(bytes);
  }
  std::uint64_t size() const { return fd_ >= 0 || collect_ ? size_ : view_.size(); }

  bool replay(const std::function<bool(std::string_view)>& piece) const {
    if (fd_ < 0) return piece(collect_ ? std::string_view(owned_) : view_), true;
    std::unique_ptr<char[]> chunk(new char[detail::FeedReader::kChunkBytes]);
    for (std::uint64_t at = 0; at < size_;) {
      std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(size_ - at, detail::FeedReader::kChunkBytes));
      ssize_t n = ::pread(fd_, chunk.get(), want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (!piece(std::string_view(chunk.get(), static_cast<std::size_t>(n)))) return true;
      at += static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  std::string_view view_;
  std::string owned_;
  int fd_ = -1;
  bool collect_ = false;
  std::uint64_t size_ = 0;
};

// Pieces of a body on their way from the thread that downloads it to the thread that parses it.
// At most kMaxBytes wait at a time, so that a parse slower than the network holds the download
// back instead of the body piling up.
class BodyQueue {
 public:
  static constexpr std::size_t kPieceBytes = 256 * 1024;
  static constexpr std::size_t kMaxBytes = 8 * 1024 * 1024;

  void setResponse(const net::HTTPURLResponse& response) {
    std::lock_guard lock(mutex_);
    response_ = std::make_shared<const net::HTTPURLResponse>(response);
  }
  std::shared_ptr<const net::HTTPURLResponse> response() const {
    std::lock_guard lock(mutex_);
    return response_;
  }
  // False once the parse wants no more.
  bool put(std::string piece, const net::LoadCancellation& cancellation) {
    std::unique_lock lock(mutex_);
    while (queued_ >= kMaxBytes && !closed_ && !cancellation.isCancelled())
      space_.wait_for(lock, std::chrono::milliseconds(100));
    if (closed_) return false;
    queued_ += piece.size();
    pieces_.push_back(std::move(piece));
    lock.unlock();
    signal();
    return true;
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    signal();
  }
  // The next piece; nullopt once the download ended and every piece was taken, or when the user
  // cancelled the wait (then `*userCancelled` is set). On the main thread of an interface the wait
  // goes through its pump, which keeps the screen alive and lets the user cancel.
  std::optional<std::string> take(bool* userCancelled) {
    std::unique_lock lock(mutex_);
    bool pumped = ready_fd_ && foundation::isMainThread() && foundation::MainThreadWait::hasPump();
    while (pieces_.empty() && !finished_) {
      if (!pumped) {
        ready_.wait(lock);
        continue;
      }
      lock.unlock();
      if (foundation::MainThreadWait::waitUntilReadable({ready_fd_.get()}) ==
          foundation::MainThreadWaitResult::cancelled) {
        *userCancelled = true;
        return std::nullopt;
      }
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(ready_fd_.get(), &count, sizeof count);
      lock.lock();
    }
    if (pieces_.empty()) return std::nullopt;
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    queued_ -= piece.size();
    lock.unlock();
    space_.notify_one();
    return piece;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    pieces_.clear();
    queued_ = 0;
    space_.notify_all();
  }

 private:
  void signal() {
    ready_.notify_one();
    std::uint64_t one = 1;
    if (ready_fd_) {
      [[maybe_unused]] auto n = ::write(ready_fd_.get(), &one, sizeof one);
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_, space_;
  // Readable while a piece or the end waits, for a wait through the interface's pump.
  foundation::FileDescriptor ready_fd_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::deque<std::string> pieces_;
  std::size_t queued_ = 0;
  std::shared_ptr<const net::HTTPURLResponse> response_;
  bool finished_ = false;
  bool closed_ = false;
};

}  // namespace

struct FeedParser::Impl {
  foundation::URLRef url;
  FeedParseType type = FeedParseType::full;
  std::weak_ptr<FeedParserDelegate> delegate;
  FeedLoadLimits limits;
  std::atomic<bool> parsing{false};
  std::atomic<bool> stopRequested{false};
  std::shared_ptr<net::LoadCancellation> cancellation;
  FeedSource source = FeedSource::none;
  std::optional<foundation::Date> keptCopyDate;
  std::optional<foundation::Date> copiesReadBefore;

  // Locks the weak delegate for the length of one call, so the target survives even if the
  // callback drops its last owner. An expired or empty delegate skips the call.
  template <class Call>
  void notify(Call&& call) {
    if (auto target = delegate.lock()) call(*target);
  }
};

foundation::URLRef feedLoadURL(const foundation::URL& feedURL) {
  if (feedURL.scheme() != "feed") return foundation::URL::URLWithString(feedURL.absoluteString());
  std::string specifier = feedURL.resourceSpecifier();
  if (specifier.starts_with("//")) specifier = "http:" + specifier;
  return foundation::URL::URLWithString(specifier);
}

std::shared_ptr<FeedParser> FeedParser::create(const foundation::URL& feedURL) {
  return std::make_shared<FeedParser>(feedLoadURL(feedURL));
}

FeedParser::FeedParser(foundation::URLRef url) : impl_(std::make_unique<Impl>()) {
  impl_->url = std::move(url);
}

FeedParser::~FeedParser() = default;

// The reader takes the type by value once the text is decoded, so a change made in the start
// callback still counts for that parse, while a later one waits for the next.
void FeedParser::setFeedParseType(FeedParseType type) {
  impl_->type = type;
}

FeedParseType FeedParser::feedParseType() const {
  return impl_->type;
}

void FeedParser::setDelegate(std::weak_ptr<FeedParserDelegate> delegate) {
  impl_->delegate = std::move(delegate);
}

void FeedParser::setLoadLimits(FeedLoadLimits limits) {
  impl_->limits = limits;
}

void FeedParser::setCopiesReadBefore(std::optional<foundation::Date> time) {
  impl_->copiesReadBefore = time;
}

const FeedLoadLimits& FeedParser::loadLimits() const {
  return impl_->limits;
}

const foundation::URLRef& FeedParser::url() const {
  return impl_->url;
}

bool FeedParser::isParsing() const {
  return impl_->parsing.load();
}

void FeedParser::stopParsing() {
  if (!impl_->parsing.load()) return;
  // The flag is set before the handle is read, and parse() publishes the handle before it rereads
  // the flag. Whichever side comes second sees the other, so the download is cancelled either way.
  impl_->stopRequested.store(true);
  if (auto cancellation = std::atomic_load(&impl_->cancellation)) cancellation->cancel();
}

// The end of every parse: exactly one of the two final callbacks, after the parser has stopped
// counting as parsing (so that a stop from inside them does nothing).
class FeedParserRun {
 public:
  static constexpr std::size_t kDeclarationSlack = 16;

  FeedParserRun(FeedParser& parser, FeedParser::Impl& impl) : parser_(parser), impl_(impl) {}

  bool begin() {
    if (impl_.parsing.exchange(true)) return false;
    impl_.stopRequested.store(false);
    impl_.source = FeedSource::none;
    impl_.keptCopyDate.reset();
    impl_.notify([&](FeedParserDelegate& d) { d.feedParserDidStart(parser_); });
    return true;
  }
  bool stopped() const { return impl_.stopRequested.load(); }
  bool delivered() const { return delivered_; }
  bool finish() {
    impl_.parsing.store(false);
    impl_.notify([&](FeedParserDelegate& d) { d.feedParserDidFinish(parser_); });
    return true;
  }
  bool fail(const ErrorRef& error) {
    impl_.parsing.store(false);
    impl_.notify([&](FeedParserDelegate& d) { d.feedParserDidFailWithError(parser_, error); });
    return false;
  }
  bool end(detail::FeedReader::Outcome outcome, const ErrorRef& error) {
    return outcome == detail::FeedReader::Outcome::failed ? fail(error) : finish();
  }

  // The reader and decoder of one stream of bytes; `raw` gives them again for another reading.
  // With `wholeBytes` (bytes at hand, about that long) the reader parses the text in one final
  // call at the end instead of in chunks as it comes.
  void open(const std::optional<std::string>& charset, const RawBytes& raw, std::size_t wholeBytes = 0) {
    charset_ = charset;
    detail::FeedReader::Callbacks callbacks;
    callbacks.info = [this](const FeedInfo& info) {
      delivered_ = true;
      impl_.notify([&](FeedParserDelegate& d) { d.feedParserDidParseFeedInfo(parser_, info); });
    };
    callbacks.item = [this](const FeedItemRef& item) {
      delivered_ = true;
      impl_.notify([&](FeedParserDelegate& d) { d.feedParserDidParseFeedItem(parser_, item); });
    };
    reader_ = std::make_unique<detail::FeedReader>(impl_.type, impl_.url, std::move(callbacks),
                                                   &impl_.stopRequested);
    if (wholeBytes) reader_->collectWhole(wholeBytes);
    reader_->setBaseURL(baseURL_ ? baseURL_ : impl_.url);
    raw_ = &raw;
    decoder_ = std::make_unique<detail::FeedDecoder>(
        *reader_, charset,
        [&raw](const std::function<bool(std::string_view)>& piece) { return raw.replay(piece); });
    reader_->begin();
  }
  bool isOpen() const { return reader_ != nullptr; }
  // Where the bytes were loaded from, when that is not the parser's own address (before open()).
  void setBaseURL(foundation::URLRef url) { baseURL_ = std::move(url); }
  // False once the parse needs no more bytes. A parse that may be mended by the recovery pass
  // still takes them (they are only kept), since that pass reads the whole text.
  bool push(std::string_view bytes) {
    return take([&] { return decoder_->push(bytes); });
  }
  // Room for a file's next bytes in the reader's own buffer, when they can go there unchanged.
  char* directRoom(std::size_t size) {
    return reader_->wantsRecovery() ? nullptr : decoder_->directRoom(size);
  }
  bool pushDirect(std::size_t size) {
    return take([&] { return decoder_->commitDirect(size); });
  }
  template <class Step>
  bool take(Step&& step) {
    if (reader_->wantsRecovery()) return true;
    try {
      if (step()) return true;
    } catch (const std::bad_alloc&) {
      outOfMemory_ = true;
    }
    if (reader_->wantsRecovery()) return true;
    parseEnded_ = true;
    return false;
  }
  // Whether the parse ended by itself (a failure, a stop, infoOnly's early end).
  bool parseEnded() const { return parseEnded_; }

  // The end of the bytes: the decoder's last text, then the recovery pass when it may mend the
  // failure.
  detail::FeedReader::Outcome close(ErrorRef& error) {
    if (outOfMemory_) {
      error = feedError(FeedErrorCode::limitExceeded, "out of memory");
      return detail::FeedReader::Outcome::failed;
    }
    try {
      ErrorRef decoding;
      if (!decoder_->finish(decoding)) {
        error = decoding;
        return detail::FeedReader::Outcome::failed;
      }
      return recoverIfWanted(reader_->end(error), error);
    } catch (const std::bad_alloc&) {
      error = feedError(FeedErrorCode::limitExceeded, "out of memory");
      return detail::FeedReader::Outcome::failed;
    }
  }

  // The recovery pass, when it may mend the failure: it reads the whole text at once, the raw
  // bytes read again and decoded the same way.
  detail::FeedReader::Outcome recoverIfWanted(detail::FeedReader::Outcome outcome, ErrorRef& error) {
    if (!reader_->wantsRecovery()) return outcome;
    try {
      auto text = detail::decodeFeedText(
          [this](const std::function<bool(std::string_view)>& piece) { return raw_->replay(piece); },
          charset_);
      if (!text) return outcome;
      return reader_->recover(*text, error);
    } catch (const std::bad_alloc&) {
      error = feedError(FeedErrorCode::limitExceeded, "out of memory");
      return detail::FeedReader::Outcome::failed;
    }
  }

  // Bytes in memory, held by the caller anyway (or mapped): read like any others, but their text
  // is parsed in one final call, which spares expat's line counting over all but a last chunk.
  bool readInMemory(std::string_view bytes, const std::optional<std::string>& charset) {
    RawBytes raw = RawBytes::ofView(bytes);
    // UTF-8 text is no longer than its bytes but for a declaration rewritten to "UTF-8".
    open(charset, raw, bytes.size() + kDeclarationSlack);
    push(bytes);
    if (stopped()) return finish();
    ErrorRef error;
    auto outcome = close(error);
    return end(outcome, error);
  }

  // A regular file mapped and read as bytes in memory; nullopt when it cannot be mapped.
  std::optional<bool> readMapped(int fd, std::size_t size, const std::optional<std::string>& charset) {
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return std::nullopt;
    ::madvise(mapped, size, MADV_SEQUENTIAL);
    bool finished = readInMemory(std::string_view(static_cast<const char*>(mapped), size), charset);
    ::munmap(mapped, size);
    return finished;
  }

  // A file read in pieces as they come (a regular file's size is checked against the cap first);
  // `raw` is the file itself, or collects what a pipe gave.
  bool readFile(int fd, const std::string& name, const std::optional<std::string>& charset, RawBytes& raw) {
    open(charset, raw);
    std::unique_ptr<char[]> chunk(new char[detail::FeedReader::kChunkBytes]);
    for (;;) {
      if (stopped()) return finish();
      // UTF-8 is read straight into expat's buffer once the reading is chosen.
      char* direct = directRoom(detail::FeedReader::kChunkBytes);
      char* to = direct ? direct : chunk.get();
      ssize_t n = ::read(fd, to, detail::FeedReader::kChunkBytes);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0)
        return fail(feedError(FeedErrorCode::noData, "cannot read " + name + ": " + std::strerror(errno)));
      if (n == 0) break;
      std::string_view piece(to, static_cast<std::size_t>(n));
      raw.added(piece);
      if (raw.size() > impl_.limits.maxBytes) return failTooLarge();
      if (!(direct ? pushDirect(piece.size()) : push(piece))) break;
    }
    if (stopped()) return finish();
    if (raw.size() == 0) return fail(feedError(FeedErrorCode::noData, "the feed is empty"));
    ErrorRef error;
    auto outcome = close(error);
    return end(outcome, error);
  }

  bool failTooLarge() {
    return fail(feedError(FeedErrorCode::limitExceeded,
                          "the feed is larger than " + std::to_string(impl_.limits.maxBytes) + " bytes"));
  }

  // A file by its path: a regular one is mapped and read like bytes in memory, a pipe or a
  // device in pieces. `charset` is the one the transport declared, if any.
  bool readPath(const std::string& path, const std::optional<std::string>& charset) {
    foundation::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0)
      return fail(feedError(FeedErrorCode::noData, "cannot read " + path + ": " + std::strerror(errno)));
    if (S_ISDIR(info.st_mode))
      return fail(feedError(FeedErrorCode::noData, "cannot read " + path + ": a directory"));
    if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > impl_.limits.maxBytes)
      return failTooLarge();
    if (S_ISREG(info.st_mode) && info.st_size > 0) {
      if (auto finished = readMapped(fd.get(), static_cast<std::size_t>(info.st_size), charset))
        return *finished;
    }
    // A pipe or a device cannot be read twice: its bytes are collected for another reading.
    RawBytes raw = S_ISREG(info.st_mode) ? RawBytes::ofFile(fd.get()) : RawBytes::collected();
    return readFile(fd.get(), path, charset, raw);
  }

  // The kept copy in place of the answer.
  bool readKeptCopy(const detail::KeptCopy& copy, FeedSource source) {
    auto opened = foundation::openRegularFile(copy.path, O_RDONLY);
    foundation::FileDescriptor fd = opened ? std::move(*opened) : foundation::FileDescriptor();
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0)
      return fail(feedError(FeedErrorCode::noData, "cannot load the feed: its kept copy cannot be read"));
    impl_.source = source;
    impl_.keptCopyDate = copy.date;
    setBaseURL(copy.loadedFrom);
    if (source == FeedSource::keptCopy)
      foundation::NSLog("Feed not reachable; parsing the copy of %@",
                        copy.date ? copy.date->description() : std::string("an unknown date"));
    auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > impl_.limits.maxBytes) return failTooLarge();
    if (size == 0) return fail(feedError(FeedErrorCode::noData, "the feed is empty"));
    // In pieces, as the answer it stands in for would have come: a load's memory stays the same
    // whatever the feed's size.
    RawBytes raw = RawBytes::ofFile(fd.get());
    return readFile(fd.get(), copy.path, copy.charset, raw);
  }

 private:
  FeedParser& parser_;
  FeedParser::Impl& impl_;
  std::optional<std::string> charset_;
  std::unique_ptr<detail::FeedReader> reader_;
  std::unique_ptr<detail::FeedDecoder> decoder_;
  const RawBytes* raw_ = nullptr;
  foundation::URLRef baseURL_;
  bool delivered_ = false;
  bool outOfMemory_ = false;
  bool parseEnded_ = false;
};

bool FeedParser::parseData(std::string_view bytes, std::optional<std::string> httpCharset) {
  auto keepAlive = weak_from_this().lock();
  FeedParserRun run(*this, *impl_);
  if (!run.begin()) return false;
  if (run.stopped()) return run.finish();
  impl_->source = FeedSource::data;
  if (bytes.size() > impl_->limits.maxBytes) return run.failTooLarge();
  if (bytes.empty()) return run.fail(feedError(FeedErrorCode::noData, "the feed is empty"));
  return run.readInMemory(bytes, httpCharset);
}

bool FeedParser::parseFile(const std::string& path) {
  auto keepAlive = weak_from_this().lock();
  FeedParserRun run(*this, *impl_);
  if (!run.begin()) return false;
  if (run.stopped()) return run.finish();
  impl_->source = FeedSource::data;
  return run.readPath(path, std::nullopt);
}

bool FeedParser::hasKeptCopy() const {
  return impl_->url && detail::FeedCache(impl_->url->absoluteString()).load();
}

std::function<std::size_t()> FeedParser::keptCopyRemoval(foundation::Date cutoff,
                                                         const std::vector<foundation::URLRef>& wanted) {
  std::vector<std::string> addresses;
  for (const auto& url : wanted)
    if (auto loadURL = url ? feedLoadURL(*url) : nullptr) addresses.push_back(loadURL->absoluteString());
  return [folder = detail::FeedCache::folderPath(), cutoff, addresses = std::move(addresses)] {
    return detail::FeedCache::removeCopiesUsedBefore(folder, cutoff, addresses);
  };
}

bool FeedParser::parseKeptCopy() {
  auto keepAlive = weak_from_this().lock();
  FeedParserRun run(*this, *impl_);
  if (!run.begin()) return false;
  if (run.stopped()) return run.finish();
  auto copy = impl_->url ? detail::FeedCache(impl_->url->absoluteString()).load() : std::nullopt;
  if (!copy) return run.fail(feedError(FeedErrorCode::noData, "no kept copy of the feed"));
  impl_->source = FeedSource::data;
  impl_->keptCopyDate = copy->date;
  run.setBaseURL(copy->loadedFrom);
  return run.readPath(copy->path, copy->charset);
}

FeedSource FeedParser::sourceOfLastParse() const {
  return impl_->source;
}

std::optional<foundation::Date> FeedParser::keptCopyDate() const {
  return impl_->keptCopyDate;
}

bool FeedParser::parse() {
  auto keepAlive = weak_from_this().lock();
  FeedParserRun run(*this, *impl_);
  if (!run.begin()) return false;
  if (run.stopped()) return run.finish();

  const auto& url = impl_->url;
  if (!url)
    return run.fail(Error::make(Error::kURLDomain, Error::badURL, "cannot load the feed: not a valid URL"));
  if (!http::isLoadableURL(*url)) {
    return run.fail(Error::make(
        Error::kURLDomain, Error::unsupportedURL,
        "cannot load the feed: unsupported scheme \"" + foundation::escapeForLog(url->scheme(), 32) + "\""));
  }

  detail::FeedCache cache(url->absoluteString());
  std::optional<detail::KeptCopy> kept = cache.load();
  net::URLRequest request;
  request.URL = url;
  if (kept && kept->entityTag) request.headers.emplace_back("If-None-Match", *kept->entityTag);
  if (kept && kept->lastModified) request.headers.emplace_back("If-Modified-Since", *kept->lastModified);
  net::LoadLimits limits;
  limits.lowSpeedTime = impl_->limits.lowSpeedTime;
  limits.totalTime = impl_->limits.totalTime;
  limits.maxBytes = impl_->limits.maxBytes;
  auto cancellation = std::make_shared<net::LoadCancellation>();
  std::atomic_store(&impl_->cancellation, cancellation);
  // A stop that came between the check above and the store must still cancel the load.
  if (run.stopped()) cancellation->cancel();

  // The body goes to the reader as it arrives and to a temporary file beside the kept copy, which
  // also gives the bytes again for another decoding; without a writable cache it is collected.
  int spill = cache.beginWriting();
  RawBytes raw = spill >= 0 ? RawBytes::ofFile(spill) : RawBytes::collected();
  // The download runs on a thread of its own and hands the body over in pieces, so that
  // receiving it and parsing it overlap; every callback stays on this thread.
  BodyQueue queue;
  net::LoadResult result;
  bool outOfMemory = false;
  std::thread downloader([&] {
    std::string batch;
    bool first = true;
    auto body = [&](const net::HTTPURLResponse& response, std::string_view bytes) {
      if (first) {
        first = false;
        // The body of an error answer is not the feed.
        if (!http::isSuccess(response.statusCode())) return false;
        queue.setResponse(response);
      }
      // Written before it is handed over, so that the file holds every byte the parse took.
      if (spill >= 0 && !cache.write(bytes)) spill = -1;  // nothing is kept then
      batch.append(bytes);
      if (batch.size() < BodyQueue::kPieceBytes) return true;
      return queue.put(std::exchange(batch, std::string()), *cancellation);
    };
    try {
      result = net::loadSynchronously(request, limits, cancellation.get(), body);
      if (!batch.empty()) queue.put(std::move(batch), *cancellation);
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
    }
    queue.finish();
  });
  bool bodyRefused = false;
  bool userCancelled = false;
  while (auto piece = queue.take(&userCancelled)) {
    if (!run.isOpen()) {
      impl_->source = FeedSource::network;
      run.setBaseURL(queue.response()->URL());
      run.open(queue.response()->textEncodingName(), raw);
    }
    raw.added(*piece);
    if (run.stopped() || !run.push(*piece)) {
      bodyRefused = !run.stopped();
      queue.close();
      cancellation->cancel();
      break;
    }
  }
  if (userCancelled) {
    queue.close();
    cancellation->cancel();
  }
  downloader.join();
  std::atomic_store(&impl_->cancellation, std::shared_ptr<net::LoadCancellation>());
  if (userCancelled) {
    // Esc during the load: a failed load, with what was delivered so far.
    return run.fail(
        downloadError(http::makeURLError(foundation::Error::cancelled, "cancelled", url->absoluteString())));
  }
  if (outOfMemory)
    return run.fail(feedError(FeedErrorCode::limitExceeded, "cannot load the feed: out of memory"));

  if (run.stopped()) return run.finish();
  if (!run.isOpen()) {
    // No byte of a feed came: the status, or the way to the server, says why.
    long status = result.response ? result.response->statusCode() : 0;
    if (status == 304 && kept) {
      auto confirmed = cache.confirm(*kept, result.response->valueForHTTPHeaderField("ETag"),
                                     result.response->valueForHTTPHeaderField("Last-Modified"));
      // Judged by the copy as it was found: one of unknown age gets its time only now.
      const auto& readBefore = impl_->copiesReadBefore;
      if (readBefore && kept->receivedAt && *kept->receivedAt < *readBefore) {
        impl_->source = FeedSource::notModifiedUnread;
        impl_->keptCopyDate = confirmed.date;
        return run.finish();
      }
      return run.readKeptCopy(confirmed, FeedSource::notModified);
    }
    if (kept && (status >= 500 || (!result.response && isOffline(result.error))))
      return run.readKeptCopy(*kept, FeedSource::keptCopy);
    // A redirect is the last answer when the way on was refused (past the hop limit, to a scheme
    // other than http and https, to a local address): the refusal says why, not the status.
    bool redirectRefused = status >= 300 && status <= 399 && result.error &&
                           result.error->code() != foundation::Error::cancelled;
    if (result.response && !http::isSuccess(status) && !redirectRefused) {
      return run.fail(feedError(FeedErrorCode::httpStatus,
                                "cannot load the feed: HTTP status " + std::to_string(status)));
    }
    if (result.error) return run.fail(downloadError(result.error));
    if (!result.response)
      return run.fail(feedError(FeedErrorCode::noData, "cannot load the feed: no response"));
    return run.fail(feedError(FeedErrorCode::noData, "cannot load the feed: no data"));
  }
  if (result.error && !(bodyRefused && run.parseEnded())) {
    // The transfer broke off: the kept copy stands in only when nothing of this answer was
    // delivered, so that no item comes twice.
    if (kept && !run.delivered() && isOffline(result.error)) {
      cache.discard();
      return run.readKeptCopy(*kept, FeedSource::keptCopy);
    }
    return run.fail(downloadError(result.error));
  }
  ErrorRef error;
  auto outcome = run.close(error);
  // Only a whole feed that parsed without failure replaces the copy (infoOnly stops early).
  bool whole = !result.error && outcome == detail::FeedReader::Outcome::finished && !run.stopped();
  if (whole && spill >= 0) {
    cache.keep(result.response->valueForHTTPHeaderField("ETag"),
               result.response->valueForHTTPHeaderField("Last-Modified"), result.response->textEncodingName(),
               result.response->URL());
  }
  return run.end(outcome, error);
}

}  // namespace feed
