#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/Posix.h"
#include "ipc/FrameDecoder.h"
#include "ipc/Protocol.h"

namespace {

using ipc::FrameDecoder;
using ipc::Message;
using ipc::TaskState;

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
  return {
      ipc::Hello{"org.example.app.BackgroundSession"},
      ipc::Resume{"42-abc", "https://example.org/a%20b.mp3?x=1"},
      ipc::Progress{"t", 65536, (5LL << 32) + 7, -1},
      ipc::Failed{"t\xC3\xA9", "NSURLErrorDomain", -1002, "unsupported \"scheme\"\n"},
      ipc::Welcome{{{"a", "http://h/1", TaskState::running, 10, 100},
                    {"b", "http://h/2", TaskState::downloaded, 5, 5},
                    {"c", "http://h/3", TaskState::failed, 0, -1, ipc::KeptFailure{"D", 404, "gone", 1}}}},
      ipc::EventsDone{},
  };
}

// Every message type with members of every kind, for the members' order and values on the wire.
TEST(ProtocolTest, EachTypeWritesItsMembersInOrder) {
  struct Case {
    Message message;
    std::string_view json;
  };
  const Case cases[] = {
      {ipc::Hello{"s"}, R"({"type":"hello","session":"s"})"},
      {ipc::Resume{"t", "https://h/x"}, R"({"type":"resume","task":"t","url":"https://h/x"})"},
      {ipc::Cancel{"t"}, R"({"type":"cancel","task":"t"})"},
      {ipc::Ack{"t"}, R"({"type":"ack","task":"t"})"},
      {ipc::Welcome{{{"a", "u", TaskState::failed, 1, -1}}},
       R"({"type":"welcome","tasks":[{"task":"a","url":"u","state":"failed","written":1,"expected":-1}]})"},
      {ipc::Welcome{
           {{"a", "u", TaskState::failed, 0, -1, ipc::KeptFailure{"D", -1011, "HTTP 404", 1767225600}}}},
       R"({"type":"welcome","tasks":[{"task":"a","url":"u","state":"failed","written":0,"expected":-1,)"
       R"("failure":{"errorDomain":"D","errorCode":-1011,"message":"HTTP 404","failedAt":1767225600}}]})"},
      {ipc::Progress{"t", 1, 2, 3},
       R"({"type":"progress","task":"t","bytesWritten":1,"written":2,"expected":3})"},
      {ipc::ResumedAt{"t", 4, 5}, R"({"type":"resumedAt","task":"t","expected":5,"offset":4})"},
      {ipc::Finished{"t", "/p"}, R"({"type":"finished","task":"t","path":"/p"})"},
      {ipc::Failed{"t", "D", -1, "m"},
       R"({"type":"failed","task":"t","errorDomain":"D","errorCode":-1,"errorMessage":"m"})"},
      {ipc::Completed{"t"}, R"({"type":"completed","task":"t"})"},
      {ipc::EventsDone{}, R"({"type":"eventsDone"})"},
      {ipc::Paused{"t", 28, "no space"},
       R"({"type":"paused","task":"t","errorCode":28,"reason":"no space"})"},
      {ipc::WelcomePart{{{"a", "u", TaskState::running, 0, 9}}},
       R"({"type":"welcomePart","tasks":[{"task":"a","url":"u","state":"running","written":0,"expected":9}]})"},
      {ipc::Hello{"s", 2, ipc::ClientSettings{7, "/ca.pem"}},
       R"({"type":"hello","session":"s","revision":2,"settings":{"diskReserve":7,"caFile":"/ca.pem"}})"},
      {ipc::Hello{"s", 2, ipc::ClientSettings{}},
       R"({"type":"hello","session":"s","revision":2,"settings":{}})"},
      {ipc::TaskActivity{"t", ipc::Activity::retrying, 8000, "D", -1004, "could not connect"},
       R"({"type":"taskActivity","task":"t","activity":"retrying","retryInMs":8000,"errorDomain":"D",)"
       R"("errorCode":-1004,"errorMessage":"could not connect"})"},
      {ipc::TaskActivity{"t", ipc::Activity::queued, 0, "", 0, ""},
       R"({"type":"taskActivity","task":"t","activity":"queued","retryInMs":0,"errorDomain":"",)"
       R"("errorCode":0,"errorMessage":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(ipc::encodeFrame(c.message), rawFrame(c.json));
    auto decoded = ipc::decodeMessage(c.json);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(ipc::typeOf(*decoded), ipc::typeOf(c.message));
    EXPECT_TRUE(*decoded == c.message);
  }
}

// A welcome's task state is read once, here: the four names a service writes, and any other
// text (a newer service's state, say) as a task neither downloaded nor failed, not as a malformed
// message; a state that is no text is malformed like any member of the wrong kind.
TEST(ProtocolTest, ATaskStateIsReadByItsNameAndAnyOtherNameAsUnknown) {
  struct Case {
    std::string_view name;
    TaskState state;
  };
  const Case cases[] = {
      {"waiting", TaskState::waiting}, {"running", TaskState::running}, {"downloaded", TaskState::downloaded},
      {"failed", TaskState::failed},   {"unknown", TaskState::unknown}, {"delivered", TaskState::unknown},
      {"paused", TaskState::unknown},  {"Running", TaskState::unknown}, {"", TaskState::unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string json = R"({"type":"welcome","tasks":[{"task":"a","url":"u","state":")" + std::string(c.name) +
                       R"(","written":0,"expected":-1}]})";
    auto decoded = ipc::decodeMessage(json);
    ASSERT_TRUE(decoded);
    const auto& tasks = std::get<ipc::Welcome>(*decoded).tasks;
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].state, c.state);
    EXPECT_EQ(ipc::taskStateName(c.state), c.state == TaskState::unknown ? "unknown" : c.name);
  }
  EXPECT_FALSE(ipc::decodeMessage(
      R"({"type":"welcome","tasks":[{"task":"a","url":"u","state":2,"written":0,"expected":-1}]})"));
}

// A hello of an earlier build has neither revision nor settings, and a member left out of the
// settings is a setting the client does not have; members that are there must be of their kind.
// An activity is read by its name, any other name as unknown.
TEST(ProtocolTest, TheHellosOptionalMembersAndAnActivityAreReadStrictly) {
  struct Case {
    std::string_view json;
    std::optional<Message> message;
  };
  const Case cases[] = {
      {R"({"type":"hello","session":"s"})", ipc::Hello{"s"}},
      {R"({"type":"hello","session":"s","revision":3})", ipc::Hello{"s", 3}},
      {R"({"type":"hello","session":"s","settings":{"caFile":""}})",
       ipc::Hello{"s", std::nullopt, ipc::ClientSettings{std::nullopt, ""}}},
      {R"({"type":"hello","session":"s","revision":"2"})", std::nullopt},
      {R"({"type":"hello","session":"s","revision":2.5})", std::nullopt},
      {R"({"type":"hello","session":"s","settings":[]})", std::nullopt},
      {R"({"type":"hello","session":"s","settings":{"diskReserve":"1G"}})", std::nullopt},
      {R"({"type":"hello","session":"s","settings":{"caFile":5}})", std::nullopt},
      {R"({"type":"taskActivity","task":"t","activity":"stuck","retryInMs":0,"errorDomain":"",)"
       R"("errorCode":0,"errorMessage":""})",
       ipc::TaskActivity{"t", ipc::Activity::unknown, 0, "", 0, ""}},
      {R"({"type":"taskActivity","task":"t","activity":"running","retryInMs":0,"errorDomain":"",)"
       R"("errorCode":0,"errorMessage":""})",
       ipc::TaskActivity{"t", ipc::Activity::running, 0, "", 0, ""}},
      {R"({"type":"taskActivity","task":"t","activity":"queued","retryInMs":0})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto decoded = ipc::decodeMessage(c.json);
    ASSERT_EQ(decoded.has_value(), c.message.has_value());
    if (c.message) {
      EXPECT_TRUE(*decoded == *c.message);
    }
  }
}

TEST(ProtocolTest, EveryMessageSurvivesARoundTripWhateverTheChunking) {
  auto messages = sampleMessages();
  std::string stream;
  for (const auto& m : messages)
    stream += ipc::encodeFrame(m);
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
      EXPECT_TRUE(decoded[i] == messages[i]) << i;
    EXPECT_EQ(decoder.bufferedBytes(), 0u);
  }
}

TEST(ProtocolTest, MalformedFramesAreRefusedAndTheDecoderStaysFailed) {
  struct Case {
    const char* name;
    std::string bytes;
  };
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
      {"pause without a code", rawFrame(R"({"type":"paused","task":"t","reason":"no space"})")},
      {"too deep", rawFrame(std::string(100, '[') + std::string(100, ']'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDecoder decoder;
    decoder.append(c.bytes);
    Message m;
    EXPECT_EQ(decoder.next(m), FrameDecoder::Status::malformed);
    EXPECT_FALSE(decoder.reason().empty());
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
  ipc::Resume m{"t", ""};
  std::string base = ipc::encodeFrame(m);
  std::size_t overhead = base.size() - ipc::kFrameHeaderBytes + 1;  // JSON plus version byte
  m.url = std::string(ipc::kMaxFrameBytes - overhead, 'a');
  std::string frame = ipc::encodeFrame(m);
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(frame.size(), ipc::kMaxFrameBytes + 4);
  FrameDecoder decoder;
  decoder.append(frame);
  Message out;
  ASSERT_EQ(decoder.next(out), FrameDecoder::Status::message);
  ASSERT_TRUE(std::holds_alternative<ipc::Resume>(out));
  EXPECT_EQ(std::get<ipc::Resume>(out).url.size(), m.url.size());
  m.url.push_back('a');
  EXPECT_TRUE(ipc::encodeFrame(m).empty());
}

// A welcome of any length goes out in frames that each fit, in order, and one that fits is
// exactly the single Welcome it always was.
TEST(ProtocolTest, ALongWelcomeIsSplitIntoFramesThatEachFit) {
  struct Case {
    std::size_t tasks;
    std::size_t urlBytes;
    std::size_t frames;
  };
  const Case cases[] = {{0, 0, 1}, {3, 100, 1}, {2, 600000, 2}, {200, 16384, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tasks) + " tasks of " + std::to_string(c.urlBytes) + " bytes");
    std::vector<ipc::TaskInfo> tasks;
    for (std::size_t i = 0; i < c.tasks; ++i)
      tasks.push_back(
          {"t" + std::to_string(i), "https://h/" + std::string(c.urlBytes, 'a'), TaskState::waiting, 0, -1});
    std::size_t omitted = 99;
    auto messages = ipc::welcomeMessages(tasks, &omitted);
    EXPECT_EQ(omitted, 0u);
    ASSERT_EQ(messages.size(), c.frames);
    std::vector<ipc::TaskInfo> listed;
    FrameDecoder decoder;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      bool last = i + 1 == messages.size();
      ASSERT_EQ(ipc::typeOf(messages[i]), last ? ipc::MessageType::welcome : ipc::MessageType::welcomePart);
      std::string frame = ipc::encodeFrame(messages[i]);
      ASSERT_FALSE(frame.empty());
      decoder.append(frame);
      Message decoded;
      ASSERT_EQ(decoder.next(decoded), FrameDecoder::Status::message);
      EXPECT_EQ(decoded, messages[i]);
      const auto& part =
          last ? std::get<ipc::Welcome>(decoded).tasks : std::get<ipc::WelcomePart>(decoded).tasks;
      listed.insert(listed.end(), part.begin(), part.end());
    }
    EXPECT_EQ(listed, tasks);
  }
  // A task that could not fit even alone is left out and counted; the rest still go.
  std::vector<ipc::TaskInfo> tasks = {
      {"huge", std::string(ipc::kMaxFrameBytes, 'u'), TaskState::waiting, 0, -1},
      {"small", "https://h/x", TaskState::waiting, 0, -1}};
  std::size_t omitted = 0;
  auto messages = ipc::welcomeMessages(tasks, &omitted);
  EXPECT_EQ(omitted, 1u);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], Message(ipc::Welcome{{tasks[1]}}));
}

// What the peer sends before each case's calls, what it does then, and what each call of
// readFrames gives: its end and how many messages have been handed over by then.
TEST(ProtocolTest, ReadFramesHandsOverWholeMessagesAndSaysWhyItStopped) {
  using ipc::ReadEnd;
  const std::string first = ipc::encodeFrame(ipc::Ack{"1"});
  const std::string second = ipc::encodeFrame(ipc::Ack{"2"});
  const std::string longer = ipc::encodeFrame(ipc::Failed{"t", "D", 1, std::string(80u << 10, 'm')});
  struct Case {
    const char* name;
    std::string bytes;
    bool peerCloses;
    int stopAt;  // the message whose callback asks to stop (1-based), 0 for none
    std::vector<std::pair<ReadEnd, int>> calls;
  };
  const Case cases[] = {
      {"two frames, then nothing", first + second, false, 0, {{ReadEnd::more, 2}, {ReadEnd::drained, 2}}},
      {"half a frame", first + second.substr(0, 3), false, 0, {{ReadEnd::more, 1}, {ReadEnd::drained, 1}}},
      {"stop at the first", first + second, false, 1, {{ReadEnd::stopped, 1}}},
      {"malformed after a frame", first + std::string(4, '\0'), false, 0, {{ReadEnd::malformed, 1}}},
      {"peer closes", first, true, 0, {{ReadEnd::more, 1}, {ReadEnd::closed, 1}}},
      {"over a chunk", longer, false, 0, {{ReadEnd::more, 0}, {ReadEnd::more, 1}, {ReadEnd::drained, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    foundation::FileDescriptor reader(pair[0]), writer(pair[1]);
    ASSERT_EQ(::write(writer.get(), c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    if (c.peerCloses) writer.reset();
    FrameDecoder decoder;
    std::vector<Message> received;
    auto deliver = [&](const Message& message) {
      received.push_back(message);
      return static_cast<int>(received.size()) != c.stopAt;
    };
    for (const auto& [end, count] : c.calls) {
      EXPECT_EQ(ipc::readFrames(reader.get(), decoder, deliver), end);
      EXPECT_EQ(received.size(), static_cast<std::size_t>(count));
    }
    if (c.stopAt > 0) {  // what came after the stop waits in the decoder
      Message rest;
      ASSERT_EQ(decoder.next(rest), FrameDecoder::Status::message);
      EXPECT_EQ(rest, Message(ipc::Ack{"2"}));
    }
    // They are the frames sent, whole and in order.
    FrameDecoder direct;
    direct.append(c.bytes);
    for (const Message& message : received) {
      Message sent;
      ASSERT_EQ(direct.next(sent), FrameDecoder::Status::message);
      EXPECT_EQ(message, sent);
    }
  }
  // A descriptor that is no socket fails the read.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  foundation::FileDescriptor pipeRead(pipeFds[0]), pipeWrite(pipeFds[1]);
  FrameDecoder decoder;
  EXPECT_EQ(ipc::readFrames(pipeRead.get(), decoder, [](const Message&) { return true; }),
            ipc::ReadEnd::failed);
}

}  // namespace
