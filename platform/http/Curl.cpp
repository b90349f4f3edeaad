/*
 * Creates libcurl handles after a process-wide setup that runs once, and releases them through
 * their deleters.
 */
#include "http/Curl.h"

#include <curl/curl.h>

#include <mutex>

#include "http/RedirectPolicy.h"

namespace http {

void initializeCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The guard is a member of this deleter, so it is still alive while libcurl cleans up the handle.
void EasyDeleter::operator()(CURL* easy) const {
  curl_easy_cleanup(easy);
}

void MultiDeleter::operator()(CURLM* multi) const {
  curl_multi_cleanup(multi);
}

void HeaderListDeleter::operator()(curl_slist* list) const {
  curl_slist_free_all(list);
}

void RedirectGuardDeleter::operator()(RedirectGuard* guard) const {
  delete guard;
}

EasyHandle makeEasy() {
  initializeCurl();
  CURL* easy = curl_easy_init();
  if (!easy) return EasyHandle();
  EasyDeleter deleter;
  // Heap allocation keeps the guard's address stable when the EasyHandle moves; libcurl holds that
  // raw pointer.
  deleter.guard.reset(new RedirectGuard());
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &detail::guardRequest);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, deleter.guard.get());
  return EasyHandle(easy, std::move(deleter));
}

MultiHandle makeMulti() {
  initializeCurl();
  return MultiHandle(curl_multi_init());
}

}  // namespace http
