// decode(encode(m)) == m for messages built from the fuzzer's bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

#include "foundation/Text.h"
#include "ipc/FrameDecoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  ipc::Message m;
  m.type = static_cast<ipc::MessageType>(in.ConsumeIntegralInRange<int>(0, 10));
  m.session = in.ConsumeRandomLengthString(64);
  m.task = in.ConsumeRandomLengthString(64);
  m.url = in.ConsumeRandomLengthString(256);
  m.path = in.ConsumeRandomLengthString(256);
  m.bytesWritten = in.ConsumeIntegral<std::int64_t>();
  m.written = in.ConsumeIntegral<std::int64_t>();
  m.expected = in.ConsumeIntegral<std::int64_t>();
  m.offset = in.ConsumeIntegral<std::int64_t>();
  m.errorDomain = in.ConsumeRandomLengthString(32);
  m.errorCode = in.ConsumeIntegral<std::int64_t>();
  m.errorMessage = in.ConsumeRandomLengthString(128);
  // Tasks and sessions always have names; a message without one is refused by design.
  if (m.session.empty()) m.session = "s";
  if (m.task.empty()) m.task = "t";
  // The protocol's strings are UTF-8 text (URLs, paths, messages) by construction.
  for (const auto* text : {&m.session, &m.task, &m.url, &m.path, &m.errorDomain, &m.errorMessage})
    if (!foundation::isValidUTF8(*text)) return 0;
  auto frame = ipc::encodeFrame(m);
  if (frame.empty()) return 0;  // over the frame cap: never sent
  ipc::FrameDecoder decoder;
  decoder.append(frame);
  ipc::Message back;
  if (decoder.next(back) != ipc::FrameDecoder::Status::message) std::abort();
  if (ipc::encodeFrame(back) != frame) std::abort();
  return 0;
}
