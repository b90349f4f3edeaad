#include "http/Curl.h"

#include <curl/curl.h>

#include <mutex>

namespace http {

void initializeCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void EasyDeleter::operator()(CURL* easy) const {
  curl_easy_cleanup(easy);
}

void MultiDeleter::operator()(CURLM* multi) const {
  curl_multi_cleanup(multi);
}

void HeaderListDeleter::operator()(curl_slist* list) const {
  curl_slist_free_all(list);
}

EasyHandle makeEasy() {
  initializeCurl();
  return EasyHandle(curl_easy_init());
}

MultiHandle makeMulti() {
  initializeCurl();
  return MultiHandle(curl_multi_init());
}

}  // namespace http
