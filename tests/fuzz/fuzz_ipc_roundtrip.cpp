// decode(encode(m)) == m for messages built from the fuzzer's bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "foundation/Text.h"
#include "ipc/FrameDecoder.h"

namespace {

// Fills every member a message's members() names; a string that is not UTF-8 clears `usable`.
struct Filler {
  FuzzedDataProvider& in;
  bool usable = true;

  void operator()(std::string_view, std::string& out, std::size_t limit = 256) {
    out = in.ConsumeRandomLengthString(limit);
    // The protocol's strings are UTF-8 text (URLs, paths, messages) by construction.
    if (!foundation::isValidUTF8(out)) usable = false;
  }
  void operator()(std::string_view key, std::string& out, ipc::NonEmpty) {
    (*this)(key, out, 64);
    // Tasks and sessions always have names; a message without one is refused by design.
    if (out.empty()) out = "t";
  }
  void operator()(std::string_view, std::int64_t& out) { out = in.ConsumeIntegral<std::int64_t>(); }
  void operator()(std::string_view, ipc::TaskState& out) {
    out = in.PickValueInArray({ipc::TaskState::waiting, ipc::TaskState::running, ipc::TaskState::downloaded,
                               ipc::TaskState::failed, ipc::TaskState::unknown});
  }
  void operator()(std::string_view, ipc::Activity& out) {
    out = in.PickValueInArray(
        {ipc::Activity::queued, ipc::Activity::running, ipc::Activity::retrying, ipc::Activity::unknown});
  }
  void operator()(std::string_view, ipc::ClientSettings& out) { ipc::ClientSettings::members(out, *this); }
  void operator()(std::string_view, ipc::KeptFailure& out) { ipc::KeptFailure::members(out, *this); }
  // A member an earlier build leaves out: absent or set, each in turn.
  template <class T>
  void operator()(std::string_view key, std::optional<T>& out) {
    out.reset();
    if (!in.ConsumeBool()) return;
    T value{};
    (*this)(key, value);
    out = std::move(value);
  }
  void operator()(std::string_view, std::vector<ipc::TaskInfo>& out) {
    out.resize(in.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (auto& info : out)
      ipc::TaskInfo::members(info, *this);
  }
};

template <std::size_t I>
ipc::Message makeAlternative(Filler& filler) {
  std::variant_alternative_t<I, ipc::Message> value;
  decltype(value)::members(value, filler);
  return value;
}

template <std::size_t... I>
ipc::Message make(std::size_t index, Filler& filler, std::index_sequence<I...>) {
  constexpr std::array<ipc::Message (*)(Filler&), sizeof...(I)> kMakers = {&makeAlternative<I>...};
  return kMakers[index](filler);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  constexpr std::size_t kTypes = std::variant_size_v<ipc::Message>;
  std::size_t index = in.ConsumeIntegralInRange<std::size_t>(0, kTypes - 1);
  Filler filler{in};
  ipc::Message m = make(index, filler, std::make_index_sequence<kTypes>());
  if (!filler.usable) return 0;
  auto frame = ipc::encodeFrame(m);
  if (frame.empty()) return 0;  // over the frame cap: never sent
  ipc::FrameDecoder decoder;
  decoder.append(frame);
  ipc::Message back;
  if (decoder.next(back) != ipc::FrameDecoder::Status::message) std::abort();
  if (!(back == m)) std::abort();
  if (ipc::encodeFrame(back) != frame) std::abort();
  return 0;
}
