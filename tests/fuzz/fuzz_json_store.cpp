// The JSON front end of search answers and of the user defaults file: either the bytes are
// refused, or reading, writing and reading again gives an equal record; the store written from
// such a record reads back whole, and its folder never keeps a half-written file. The bounded
// reading of a search answer refuses exactly what the full reading refuses (and any top-level
// value that is not an object), and otherwise equals the full reading but for the elements past
// the bound of each top-level "results" array, which it counts; it also refuses exactly what the
// full reading refuses of an answer whose elements past the bound are the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/JSONSerialization.h"
#include "foundation/UserDefaults.h"

using foundation::JSONSerialization;

namespace {

constexpr std::size_t kBound = 2;

// Whether `bounded` is `full` with each top-level "results" array cut to its first kBound
// elements, `skipped` being the elements cut.
bool isBoundedReadingOf(const foundation::Value& bounded, const foundation::Value& full,
                        std::size_t skipped) {
  const auto& kept = *bounded.members();
  const auto& all = *full.members();
  if (kept.size() != all.size()) return false;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& [name, value] = all[i];
    if (kept[i].first != name) return false;
    if (name != "results" || !value->isArray()) {
      if (!kept[i].second->isEqual(*value)) return false;
      continue;
    }
    const auto* elements = value->arrayValue();
    const auto* first = kept[i].second->arrayValue();
    if (!first || first->size() != std::min(kBound, elements->size())) return false;
    for (std::size_t j = 0; j < first->size(); ++j)
      if (!(*first)[j]->isEqual(*(*elements)[j])) return false;
    cut += elements->size() - first->size();
  }
  return cut == skipped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto record = JSONSerialization::JSONObjectWithData(bytes);
  auto bounded = JSONSerialization::JSONObjectWithData(bytes, {"results", kBound});
  if ((bounded.object != nullptr) != (record && record->isObject())) std::abort();
  if (bounded.object && !isBoundedReadingOf(*bounded.object, *record, bounded.skippedElements)) std::abort();
  // The same bytes as elements past the bound, after a kept number (the parser checks them) and
  // after a kept object (the bounded reading's own checker does): the verdicts must agree.
  for (std::string_view kept : {"0,1,", "{},{},"}) {
    std::string answer = std::string(R"({"results":[)").append(kept).append(bytes).append("]}");
    bool readable = JSONSerialization::JSONObjectWithData(answer) != nullptr;
    if (readable != (JSONSerialization::JSONObjectWithData(answer, {"results", kBound}).object != nullptr))
      std::abort();
  }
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
