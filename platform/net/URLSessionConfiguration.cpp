/*
 * Makes default and background configurations and copies them. Identifier and background flag are
 * fixed at construction; the other settings start from the defaults in the class and change
 * through setters.
 */
#include "net/URLSessionConfiguration.h"

namespace net {

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::defaultSessionConfiguration() {
  return std::make_shared<URLSessionConfiguration>(std::string(), false);
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::backgroundSessionConfiguration(
    std::string identifier) {
  return std::make_shared<URLSessionConfiguration>(std::move(identifier), true);
}

std::shared_ptr<URLSessionConfiguration> URLSessionConfiguration::copy() const {
  auto other = std::make_shared<URLSessionConfiguration>(identifier_, background_);
  // Each setting is copied by hand, so a field added to the class must be added here too, or
  // sessions would silently run with its default.
  other->additionalHeaders_ = additionalHeaders_;
  other->connectTimeout_ = connectTimeout_;
  other->requestTimeout_ = requestTimeout_;
  other->resourceTimeout_ = resourceTimeout_;
  other->maximumResponseBytes_ = maximumResponseBytes_;
  return other;
}

URLSessionConfiguration::URLSessionConfiguration(std::string identifier, bool background)
    : identifier_(std::move(identifier)), background_(background) {}

}  // namespace net
