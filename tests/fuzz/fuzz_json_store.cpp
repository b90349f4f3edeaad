// The JSON front end of search answers and of the user defaults file: either the bytes are
// refused, or reading, writing and reading again gives an equal record; the store written from
// such a record reads back whole, and its folder never keeps a half-written file.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "foundation/JSONSerialization.h"
#include "foundation/UserDefaults.h"

using foundation::JSONSerialization;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto record = JSONSerialization::JSONObjectWithData(bytes);
  if (!record) return 0;
  if (record->depth() > JSONSerialization::kMaxDepth) std::abort();
  auto text = JSONSerialization::dataWithJSONObject(*record);
  auto again = JSONSerialization::JSONObjectWithData(text);
  if (!again || !again->isEqual(*record)) std::abort();

  static const std::string dir = [] {
    char pattern[] = "/tmp/tidewell-fuzz-XXXXXX";
    return std::string(::mkdtemp(pattern));
  }();
  std::string path = dir + "/defaults.json";
  std::error_code ec;
  std::filesystem::remove(path, ec);
  {
    auto defaults = foundation::UserDefaults::create(path);
    defaults->setObject(record, "KQPodcast");
    if (!defaults->synchronize()) std::abort();
  }
  auto stored = foundation::UserDefaults::create(path)->objectForKey("KQPodcast");
  if (!stored || !stored->isEqual(*record)) std::abort();
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) std::abort();
  return 0;
}
