#include "net/URLSessionConfiguration.h"

namespace net {

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::defaultSessionConfiguration() {
  return std::make_shared<URLSessionConfiguration>(std::string(), false);
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::backgroundSessionConfiguration(
    std::string identifier) {
  return std::make_shared<URLSessionConfiguration>(std::move(identifier), true);
}

URLSessionConfiguration::URLSessionConfiguration(std::string identifier, bool background)
    : identifier_(std::move(identifier)), background_(background) {}

}  // namespace net
