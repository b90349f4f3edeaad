/*
 * Checks the length-prefixed JSON frames from both sides: what encodeFrame writes is fed to a
 * FrameDecoder, and hand-built bytes show what the decoder refuses. A decoder is given bytes with
 * append() and then asked with next(), which answers message, needMore or malformed. The sample
 * messages serve the round trip and also supply the good frame that must not revive a failed
 * decoder. The last tests pin the size cap, for a length merely announced and for a message being
 * encoded.
 */
#include <gtest/gtest.h>

#include <string>

#include "ipc/FrameDecoder.h"
#include "ipc/Protocol.h"

namespace {

using ipc::FrameDecoder;
using ipc::Message;
using ipc::MessageType;

// Builds a frame by hand, so that a test can choose a version and a body that encodeFrame would
// not write. The length is big-endian and counts the version byte with the JSON: "{type" has 5
// bytes, which gives 00 00 00 06, then the version byte, then the text.
std::string rawFrame(std::string_view json, std::uint8_t version = ipc::kProtocolVersion) {
  std::string frame;
  std::uint32_t length = static_cast<std::uint32_t>(json.size() + 1);
  for (int shift = 24; shift >= 0; shift -= 8)
    frame.push_back(static_cast<char>((length >> shift) & 0xff));
  frame.push_back(static_cast<char>(version));
  frame += json;
  return frame;
}

std::vector<Message> sampleMessages() {
  std::vector<Message> messages;
  Message hello;
  hello.type = MessageType::hello;
  hello.session = "org.example.app.BackgroundSession";
  messages.push_back(hello);
  Message resume;
  resume.type = MessageType::resume;
  resume.task = "42-abc";
  resume.url = "https://example.org/a%20b.mp3?x=1";
  messages.push_back(resume);
  Message progress;
  progress.type = MessageType::progress;
  progress.task = "t";
  progress.bytesWritten = 65536;
  // 21474836487, more than 32 bits can hold; the -1 on the next line has to keep its sign as well.
  progress.written = (5LL << 32) + 7;
  progress.expected = -1;
  messages.push_back(progress);
  Message failed;
  failed.type = MessageType::failed;
  // A two-byte UTF-8 character here, and quotes and a newline in the error message below, have to
  // survive the JSON escaping.
  failed.task = "t\xC3\xA9";
  failed.errorDomain = "NSURLErrorDomain";
  failed.errorCode = -1002;
  failed.errorMessage = "unsupported \"scheme\"\n";
  messages.push_back(failed);
  Message welcome;
  welcome.type = MessageType::welcome;
  welcome.tasks = {{"a", "http://h/1", "running", 10, 100}, {"b", "http://h/2", "downloaded", 5, 5}};
  messages.push_back(welcome);
  Message done;
  done.type = MessageType::eventsDone;
  messages.push_back(done);
  return messages;
}

void expectSame(const Message& a, const Message& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.session, b.session);
  EXPECT_EQ(a.task, b.task);
  EXPECT_EQ(a.url, b.url);
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.bytesWritten, b.bytesWritten);
  EXPECT_EQ(a.written, b.written);
  EXPECT_EQ(a.expected, b.expected);
  EXPECT_EQ(a.offset, b.offset);
  EXPECT_EQ(a.errorDomain, b.errorDomain);
  EXPECT_EQ(a.errorCode, b.errorCode);
  EXPECT_EQ(a.errorMessage, b.errorMessage);
  // Ends this helper before the loop could index past a shorter list; the calling test itself goes
  // on.
  ASSERT_EQ(a.tasks.size(), b.tasks.size());
  for (std::size_t i = 0; i < a.tasks.size(); ++i) {
    EXPECT_EQ(a.tasks[i].task, b.tasks[i].task);
    EXPECT_EQ(a.tasks[i].url, b.tasks[i].url);
    EXPECT_EQ(a.tasks[i].state, b.tasks[i].state);
    EXPECT_EQ(a.tasks[i].written, b.tasks[i].written);
    EXPECT_EQ(a.tasks[i].expected, b.tasks[i].expected);
  }
}

TEST(ProtocolTest, EveryMessageSurvivesARoundTripWhateverTheChunking) {
  auto messages = sampleMessages();
  std::string stream;
  for (const auto& m : messages)
    stream += ipc::encodeFrame(m);
  // Chunks of 1 and 3 bytes split even the four length bytes, while a large chunk can complete
  // several frames at once, which is why next() is called in a loop after each append.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(chunk);
    FrameDecoder decoder;
    std::vector<Message> decoded;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      decoder.append(std::string_view(stream).substr(at, chunk));
      Message m;
      FrameDecoder::Status status;
      while ((status = decoder.next(m)) == FrameDecoder::Status::message)
        decoded.push_back(m);
      ASSERT_EQ(status, FrameDecoder::Status::needMore);
    }
    ASSERT_EQ(decoded.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i)
      expectSame(decoded[i], messages[i]);
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
  }
}

TEST(ProtocolTest, MalformedFramesAreRefusedAndTheDecoderStaysFailed) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The raw strings carry their sizes because a zero byte would otherwise end them. 00 10 00 01
  // announces 1048577 bytes, one more than 1 MiB. The version case has a good body, so its version
  // alone can be the reason.
  const Case cases[] = {
      {"length over the cap", std::string("\xff\xff\xff\xff", 4)},
      {"cap plus one", std::string("\x00\x10\x00\x01", 4)},
      {"empty frame", std::string("\x00\x00\x00\x00", 4)},
      {"other version", rawFrame(R"({"type":"eventsDone"})", 2)},
      {"not JSON", rawFrame("{type")},
      {"not an object", rawFrame("[1,2]")},
      {"unknown type", rawFrame(R"({"type":"format-disk"})")},
      {"missing member", rawFrame(R"({"type":"resume","task":"t"})")},
      {"wrong kind",
       rawFrame(R"({"type":"progress","task":"t","bytesWritten":"1","written":1,"expected":1})")},
      {"real for integer", rawFrame(R"({"type":"ack","task":5})")},
      {"empty task", rawFrame(R"({"type":"ack","task":""})")},
      {"too deep", rawFrame(std::string(100, '[') + std::string(100, ']'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder;
    decoder.append(c.bytes);
    Message m;
    EXPECT_EQ(decoder.next(m), FrameDecoder::Status::malformed);
    EXPECT_FALSE(decoder.reason().empty());
    // After a bad frame nothing marks where the next one begins, so even a good frame must not be
    // decoded any more.
    decoder.append(ipc::encodeFrame(sampleMessages()[0]));
    EXPECT_EQ(decoder.next(m), FrameDecoder::Status::malformed);
  }
}

TEST(ProtocolTest, AnnouncedHugeFrameIsRefusedBeforeItsBytesArrive) {
  FrameDecoder decoder;
  decoder.append(std::string("\x00\x20\x00\x00", 4));  // 2 MiB announced
  Message m;
  EXPECT_EQ(decoder.next(m), FrameDecoder::Status::malformed);
  EXPECT_EQ(decoder.bufferedBytes(), 0u);
}

TEST(ProtocolTest, AFrameAtTheCapIsAcceptedAndOneOverIsNotEncoded) {
  Message m;
  m.type = MessageType::resume;
  m.task = "t";
  std::string base = ipc::encodeFrame([&] {
    Message copy = m;
    copy.url = "";
    return copy;
  }());
  // The cap counts the version byte and the JSON but not the four length bytes, hence the frame
  // size of cap plus 4 below. An 'a' needs no escaping, so each one added to the empty url
  // lengthens the frame by exactly one byte.
  std::size_t overhead = base.size() - ipc::kFrameHeaderBytes + 1;  // JSON plus version byte
  m.url = std::string(ipc::kMaxFrameBytes - overhead, 'a');
  std::string frame = ipc::encodeFrame(m);
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(frame.size(), ipc::kMaxFrameBytes + 4);
  FrameDecoder decoder;
  decoder.append(frame);
  Message out;
  ASSERT_EQ(decoder.next(out), FrameDecoder::Status::message);
  EXPECT_EQ(out.url.size(), m.url.size());
  m.url.push_back('a');
  EXPECT_TRUE(ipc::encodeFrame(m).empty());
}

}  // namespace
