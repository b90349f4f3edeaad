#include "ipc/Protocol.h"

#include <array>
#include <utility>

#include "foundation/JSONSerialization.h"
#include "foundation/Value.h"

namespace ipc {

using foundation::Record;
using foundation::Value;

namespace {

constexpr std::array<std::pair<MessageType, std::string_view>, 11> kTypeNames = {{
    {MessageType::hello, "hello"},
    {MessageType::resume, "resume"},
    {MessageType::cancel, "cancel"},
    {MessageType::ack, "ack"},
    {MessageType::welcome, "welcome"},
    {MessageType::progress, "progress"},
    {MessageType::resumedAt, "resumedAt"},
    {MessageType::finished, "finished"},
    {MessageType::failed, "failed"},
    {MessageType::completed, "completed"},
    {MessageType::eventsDone, "eventsDone"},
}};

// Which members each type carries; the decoder insists on exactly these being well-typed.
enum Field : unsigned {
  fSession = 1u << 0,
  fTask = 1u << 1,
  fURL = 1u << 2,
  fPath = 1u << 3,
  fBytesWritten = 1u << 4,
  fWritten = 1u << 5,
  fExpected = 1u << 6,
  fOffset = 1u << 7,
  fError = 1u << 9,
  fTasks = 1u << 10,
};

unsigned fieldsOf(MessageType type) {
  switch (type) {
    case MessageType::hello:
      return fSession;
    case MessageType::resume:
      return fTask | fURL;
    case MessageType::cancel:
    case MessageType::ack:
    case MessageType::completed:
      return fTask;
    case MessageType::welcome:
      return fTasks;
    case MessageType::progress:
      return fTask | fBytesWritten | fWritten | fExpected;
    case MessageType::resumedAt:
      return fTask | fOffset | fExpected;
    case MessageType::finished:
      return fTask | fPath;
    case MessageType::failed:
      return fTask | fError;
    case MessageType::eventsDone:
      return 0;
  }
  return 0;
}

Record taskRecord(const TaskInfo& info) {
  return foundation::makeObject({{"task", Value::string(info.task)},
                                 {"url", Value::string(info.url)},
                                 {"state", Value::string(info.state)},
                                 {"written", Value::integer(info.written)},
                                 {"expected", Value::integer(info.expected)}});
}

bool readString(const Value& object, std::string_view key, std::string& out) {
  auto value = object.stringForKey(key);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

bool readInteger(const Value& object, std::string_view key, std::int64_t& out) {
  Record value = object.objectForKey(key);
  if (!value || value->kind() != Value::Kind::integer) return false;
  out = *value->integerValue();
  return true;
}

std::optional<TaskInfo> readTask(const Record& record) {
  if (!record || !record->isObject()) return std::nullopt;
  TaskInfo info;
  if (!readString(*record, "task", info.task) || !readString(*record, "url", info.url) ||
      !readString(*record, "state", info.state) || !readInteger(*record, "written", info.written) ||
      !readInteger(*record, "expected", info.expected))
    return std::nullopt;
  return info;
}

void putBigEndian(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>((value >> 24) & 0xff));
  out.push_back(static_cast<char>((value >> 16) & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

}  // namespace

std::string_view messageTypeName(MessageType type) {
  for (const auto& [t, name] : kTypeNames)
    if (t == type) return name;
  return "unknown";
}

std::string encodeFrame(const Message& message) {
  Value::Members members;
  members.emplace_back("type", Value::string(std::string(messageTypeName(message.type))));
  unsigned fields = fieldsOf(message.type);
  if (fields & fSession) members.emplace_back("session", Value::string(message.session));
  if (fields & fTask) members.emplace_back("task", Value::string(message.task));
  if (fields & fURL) members.emplace_back("url", Value::string(message.url));
  if (fields & fPath) members.emplace_back("path", Value::string(message.path));
  if (fields & fBytesWritten) members.emplace_back("bytesWritten", Value::integer(message.bytesWritten));
  if (fields & fWritten) members.emplace_back("written", Value::integer(message.written));
  if (fields & fExpected) members.emplace_back("expected", Value::integer(message.expected));
  if (fields & fOffset) members.emplace_back("offset", Value::integer(message.offset));
  if (fields & fError) {
    members.emplace_back("errorDomain", Value::string(message.errorDomain));
    members.emplace_back("errorCode", Value::integer(message.errorCode));
    members.emplace_back("errorMessage", Value::string(message.errorMessage));
  }
  if (fields & fTasks) {
    Value::Array tasks;
    tasks.reserve(message.tasks.size());
    for (const auto& info : message.tasks)
      tasks.push_back(taskRecord(info));
    members.emplace_back("tasks", Value::array(std::move(tasks)));
  }
  std::string json = foundation::JSONSerialization::dataWithJSONObject(*Value::object(std::move(members)));
  if (json.size() + 1 > kMaxFrameBytes) return {};
  std::string frame;
  frame.reserve(kFrameHeaderBytes + json.size());
  putBigEndian(frame, static_cast<std::uint32_t>(json.size() + 1));
  frame.push_back(static_cast<char>(kProtocolVersion));
  frame += json;
  return frame;
}

std::optional<Message> decodeMessage(std::string_view json) {
  Record root = foundation::JSONSerialization::JSONObjectWithData(
      json, foundation::JSONSerialization::ReadingOptions::none, kMaxFrameBytes);
  if (!root || !root->isObject()) return std::nullopt;
  auto typeName = root->stringForKey("type");
  if (!typeName) return std::nullopt;
  std::optional<MessageType> type;
  for (const auto& [t, name] : kTypeNames)
    if (name == *typeName) type = t;
  if (!type) return std::nullopt;

  Message message;
  message.type = *type;
  const Value& object = *root;
  unsigned fields = fieldsOf(*type);
  if ((fields & fSession) && !readString(object, "session", message.session)) return std::nullopt;
  if ((fields & fTask) && !readString(object, "task", message.task)) return std::nullopt;
  if ((fields & fURL) && !readString(object, "url", message.url)) return std::nullopt;
  if ((fields & fPath) && !readString(object, "path", message.path)) return std::nullopt;
  if ((fields & fBytesWritten) && !readInteger(object, "bytesWritten", message.bytesWritten))
    return std::nullopt;
  if ((fields & fWritten) && !readInteger(object, "written", message.written)) return std::nullopt;
  if ((fields & fExpected) && !readInteger(object, "expected", message.expected)) return std::nullopt;
  if ((fields & fOffset) && !readInteger(object, "offset", message.offset)) return std::nullopt;
  if (fields & fError) {
    if (!readString(object, "errorDomain", message.errorDomain) ||
        !readInteger(object, "errorCode", message.errorCode) ||
        !readString(object, "errorMessage", message.errorMessage))
      return std::nullopt;
  }
  if (fields & fTasks) {
    Record tasks = object.objectForKey("tasks");
    if (!tasks || !tasks->arrayValue()) return std::nullopt;
    for (const Record& element : *tasks->arrayValue()) {
      auto info = readTask(element);
      if (!info) return std::nullopt;
      message.tasks.push_back(std::move(*info));
    }
  }
  if ((fields & fTask) && message.task.empty()) return std::nullopt;
  if ((fields & fSession) && message.session.empty()) return std::nullopt;
  return message;
}

}  // namespace ipc
