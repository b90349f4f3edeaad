#pragma once
// The messages between a background URL session (the client) and the transfer service, and
// their frames. A frame is a 4-byte big-endian length, then one version byte, then a JSON object
// written by foundation::JSONSerialization; the length counts the version byte and the JSON text
// and never exceeds kMaxFrameBytes. Every message names its type in "type"; a frame of another
// version, an unknown type or a member of the wrong kind is malformed, and the receiver closes
// that connection. Thread-safe: plain values and pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ipc {

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kMaxFrameBytes = 1u << 20;
inline constexpr std::size_t kFrameHeaderBytes = 5;

// A task as the service reports it in a welcome or a task list.
struct TaskInfo {
  std::string task;   // the key the client gave the task
  std::string url;    // the original request URL
  std::string state;  // "waiting", "running", "downloaded", "failed"
  std::int64_t written = 0;
  std::int64_t expected = -1;
};

enum class MessageType {
  // client -> service
  hello,   // session: the identifier this connection serves
  resume,  // task, url: start (or keep) a download; idempotent for a known task
  cancel,  // task
  ack,     // task: the finish or failure of the task was handed to the delegate
  // service -> client
  welcome,     // tasks: the session's tasks that have not been delivered, in creation order
  progress,    // task, bytesWritten, written, expected
  resumedAt,   // task, offset, expected: the transfer continues from a partial file
  finished,    // task, path: the body is complete in the temporary file at path
  failed,      // task, errorDomain, errorCode, errorMessage
  completed,   // task: ended well, but the file was already taken by an earlier delivery
  eventsDone,  // every pending event of the session has been sent since the welcome
};

struct Message {
  MessageType type = MessageType::hello;
  std::string session;
  std::string task;
  std::string url;
  std::string path;
  std::int64_t bytesWritten = 0;
  std::int64_t written = 0;
  std::int64_t expected = -1;
  std::int64_t offset = 0;
  std::string errorDomain;
  std::int64_t errorCode = 0;
  std::string errorMessage;
  std::vector<TaskInfo> tasks;
};

std::string_view messageTypeName(MessageType type);

// The whole frame (header and body) of a message; empty when the body would exceed the cap.
std::string encodeFrame(const Message& message);

// The message of one frame body (the JSON text after the version byte); nullopt when it is not
// a well-formed message.
std::optional<Message> decodeMessage(std::string_view json);

}  // namespace ipc
