#include "AppShared.h"

#include "feed/FeedParser.h"
#include "http/URLRules.h"

// Anything but http or https would let a record make the program read local files or speak other
// protocols.
bool isUsableFeedURL(const foundation::URL& url) {
  if (!http::isLoadableURL(url) && url.scheme() != "feed") return false;
  auto loadURL = feed::feedLoadURL(url);
  return loadURL && http::isLoadableURL(*loadURL);
}
