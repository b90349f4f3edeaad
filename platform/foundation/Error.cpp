/*
 * Builds Error values: make settles the user-info record, posix words an errno value and hands it
 * to make, and description prints the result on one line.
 */
#include "foundation/Error.h"

#include <cstring>

namespace foundation {

Error::Error(std::string domain, long code, std::string message, Record userInfo)
    : domain_(std::move(domain)), code_(code), message_(std::move(message)), userInfo_(std::move(userInfo)) {}

ErrorRef Error::make(std::string domain, long code, std::string description, Record userInfo) {
  Value::Members members;
  // The members are copied, so adding the description below leaves the caller's record as it was.
  if (userInfo && userInfo->members()) members = *userInfo->members();
  bool hasDescription = false;
  for (const auto& m : members)
    if (m.first == "NSLocalizedDescription") hasDescription = true;
  // A description the caller already put in userInfo is kept, while message_ still takes the
  // argument, so the two can differ.
  if (!hasDescription)
    members.insert(members.begin(), {"NSLocalizedDescription", Value::string(description)});
  return std::make_shared<Error>(std::move(domain), code, std::move(description),
                                 Value::object(std::move(members)));
}

ErrorRef Error::posix(int errnum, const std::string& what) {
  // ENOENT with "open" gives "open: No such file or directory".
  std::string text = what.empty() ? std::string(std::strerror(errnum)) : what + ": " + std::strerror(errnum);
  return make(kPOSIXDomain, errnum, std::move(text));
}

std::string Error::description() const {
  return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + message_ + "\"";
}

}  // namespace foundation
