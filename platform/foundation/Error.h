#pragma once
// Errors as values: a domain, a code, a user-info record and a description. Platform calls
// report through an error out-parameter or a callback argument (the Boolean result, where there
// is one, is not the verdict); between modules, Result<T> carries a value or an error.
// Thread-safe: errors never change once made.

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "foundation/Value.h"

namespace foundation {

class Error {
 public:
  // Domains in use. POSIX codes are errno values; URL codes follow the platform's URL-loading
  // codes (-999 cancelled, -1001 timed out, ...).
  static constexpr const char* kPOSIXDomain = "NSPOSIXErrorDomain";
  static constexpr const char* kCocoaDomain = "NSCocoaErrorDomain";
  static constexpr const char* kURLDomain = "NSURLErrorDomain";
  static constexpr const char* kFeedDomain = "TidewellFeedErrorDomain";
  static constexpr const char* kTransferDomain = "TidewellTransferErrorDomain";

  enum URLCode : long {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    httpTooManyRedirects = -1007,
    resourceUnavailable = -1008,
    badServerResponse = -1011,
    zeroByteResource = -1014,
    cannotDecodeContentData = -1016,
    cannotParseResponse = -1017,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    serverCertificateUntrusted = -1202,
    cannotWriteToFile = -3003,
    downloadDecodingFailed = -3006,
  };

  // `description` is the human sentence ("XML error at line 12: mismatched tag"); userInfo is an
  // object record or nullptr (then an empty object).
  static std::shared_ptr<Error> make(std::string domain, long code, std::string description,
                                     Record userInfo = nullptr);
  static std::shared_ptr<Error> posix(int errnum, const std::string& what);

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  const std::string& localizedDescription() const { return message_; }
  // Always an object record; it holds "NSLocalizedDescription" and whatever the maker added.
  const Record& userInfo() const { return userInfo_; }
  // The "%@" form: Error Domain=D Code=C "description"
  std::string description() const;

  Error(std::string domain, long code, std::string message, Record userInfo);

 private:
  std::string domain_;
  long code_;
  std::string message_;
  Record userInfo_;
};

using ErrorRef = std::shared_ptr<Error>;

// A value or an error, for calls between platform modules (we throw nothing).
template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(ErrorRef error) : state_(std::move(error)) {}
  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const ErrorRef& error() const { return std::get<ErrorRef>(state_); }

 private:
  std::variant<T, ErrorRef> state_;
};

}  // namespace foundation
