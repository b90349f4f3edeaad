#pragma once
// libcurl's process-wide setup and owning handles for its C objects, so that no caller frees an
// easy handle, a multi handle or a header list by hand. curl_global_init runs once, before the
// first handle is made. This header declares libcurl's handle types itself, so that it needs no
// curl include. Thread rule: makeEasy/makeMulti from any thread; a handle belongs to one thread.

#include <memory>

typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace http {

// Runs curl_global_init once per process; makeEasy and makeMulti call it.
void initializeCurl();

class RedirectGuard;
struct RedirectGuardDeleter {
  void operator()(RedirectGuard* guard) const;
};

// Frees the handle and the redirect guard (RedirectPolicy.h) that makeEasy gave it.
struct EasyDeleter {
  std::unique_ptr<RedirectGuard, RedirectGuardDeleter> guard;
  void operator()(CURL* easy) const;
};
struct MultiDeleter {
  void operator()(CURLM* multi) const;
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const;
};

using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// Null when libcurl cannot make one. Every handle carries the redirect guard of RedirectPolicy.h.
EasyHandle makeEasy();
MultiHandle makeMulti();

}  // namespace http
