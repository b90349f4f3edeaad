#pragma once
// The messages between a background URL session (the client) and the transfer service, and
// their frames. A frame is a 4-byte big-endian length, then one version byte, then a JSON object
// written by foundation::JSONSerialization; the length counts the version byte and the JSON text
// and never exceeds kMaxFrameBytes. Every message names its type in "type"; a frame of another
// version, an unknown type or a member of the wrong kind is malformed, and the receiver closes
// that connection. Thread-safe: plain values and pure functions.
//
// Each message type is a struct whose members() lists its JSON members once, in the order they
// are written; the encoder and the decoder both walk that list, so a type cannot be written one
// way and read another.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace ipc {

inline constexpr std::uint8_t kProtocolVersion = 1;
// What a client of this build understands within version 1, said in its hello: 2 adds the
// client's settings in the hello and TaskActivity messages from the service. A hello without it
// is a client of an earlier build, which is never sent a message it does not know.
inline constexpr std::int64_t kProtocolRevision = 2;
inline constexpr std::size_t kMaxFrameBytes = 1u << 20;
inline constexpr std::size_t kFrameHeaderBytes = 5;
// The longest URL a download may have: a client refuses a longer one before it asks, and the
// service refuses it too, so that every task fits a frame many times over.
inline constexpr std::size_t kMaxURLBytes = 16u << 10;

// A member that must not be empty (a task's or a session's name).
struct NonEmpty {};
inline constexpr NonEmpty kNonEmpty{};

// Where a task of a welcome stands, written as its name ("waiting", "running", "downloaded",
// "failed"). A name this build does not know reads as `unknown`, not as a malformed message: a
// task neither downloaded nor failed, as an older build took any other name. `unknown` is written
// as "unknown".
enum class TaskState { waiting, running, downloaded, failed, unknown };

std::string_view taskStateName(TaskState state);
TaskState taskStateNamed(std::string_view name);

// What a task that is neither paused nor ended is doing, written as its name ("queued": waiting
// for a transfer slot of its session; "running"; "retrying": waiting out the back-off after a
// failed attempt). A name this build does not know reads as `unknown`.
enum class Activity { queued, running, retrying, unknown };

std::string_view activityName(Activity activity);
Activity activityNamed(std::string_view name);

// A failure a client of the session already took, which the service keeps listing: its end is
// never sent again. `failedAt` is in seconds since the epoch.
struct KeptFailure {
  std::string errorDomain;
  std::int64_t errorCode = 0;
  std::string message;
  std::int64_t failedAt = 0;
  bool operator==(const KeptFailure&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("errorDomain", self.errorDomain);
    v("errorCode", self.errorCode);
    v("message", self.message);
    v("failedAt", self.failedAt);
  }
};

// A task as the service reports it in a welcome.
struct TaskInfo {
  std::string task;  // the key the client gave the task
  std::string url;   // the original request URL
  TaskState state = TaskState::waiting;
  std::int64_t written = 0;
  std::int64_t expected = -1;
  // A failed task whose failure was taken; none for one whose end follows the welcome.
  std::optional<KeptFailure> failure = std::nullopt;
  bool operator==(const TaskInfo&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("task", self.task);
    v("url", self.url);
    v("state", self.state);
    v("written", self.written);
    v("expected", self.expected);
    v("failure", self.failure);
  }
};

// --- client -> service ---------------------------------------------------------------------

// The settings of a client's environment that the service's transfers follow. A member left out
// is not set in the client (its default applies), so the newest client's word replaces an
// earlier client's in full.
struct ClientSettings {
  std::optional<std::int64_t> diskReserve;  // TIDEWELL_DISK_RESERVE, bytes
  std::optional<std::string> caFile;        // TIDEWELL_CA_FILE
  bool operator==(const ClientSettings&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("diskReserve", self.diskReserve);
    v("caFile", self.caFile);
  }
};

// The session identifier this connection serves; the first message of every connection. The
// revision and the settings are left out by earlier builds (and are then nullopt); an earlier
// service ignores them.
struct Hello {
  std::string session;
  std::optional<std::int64_t> revision = std::nullopt;
  std::optional<ClientSettings> settings = std::nullopt;
  bool operator==(const Hello&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("session", self.session, kNonEmpty);
    v("revision", self.revision);
    v("settings", self.settings);
  }
};

// Start (or keep) a download; idempotent for a known task.
struct Resume {
  std::string task;
  std::string url;
  bool operator==(const Resume&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("task", self.task, kNonEmpty);
    v("url", self.url);
  }
};

struct Cancel {
  std::string task;
  bool operator==(const Cancel&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("task", self.task, kNonEmpty);
  }
};

// The finish or failure of the task was handed to the delegate.
struct Ack {
  std::string task;
  bool operator==(const Ack&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("task", self.task, kNonEmpty);
  }
};

// --- service -> client ---------------------------------------------------------------------

// The session's tasks that have not been delivered, in creation order. When they do not fit one
// frame, the first ones come ahead in as many WelcomePart messages as they need, and the
// Welcome carries the last ones and ends the list.
struct Welcome {
  std::vector<TaskInfo> tasks;
  bool operator==(const Welcome&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("tasks", self.tasks);
  }
};

struct Progress {
  std::string task;
  std::int64_t bytesWritten = 0;
  std::int64_t written = 0;
  std::int64_t expected = -1;
  bool operator==(const Progress&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("task", self.task, kNonEmpty);
    v("bytesWritten", self.bytesWritten);
    v("written", self.written);
    v("expected", self.expected);
  }
};

// The transfer continues from a partial file.
struct ResumedAt {
  std::string task;
  std::int64_t offset = 0;
  std::int64_t expected = -1;
  bool operator==(const ResumedAt&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("task", self.task, kNonEmpty);
    v("expected", self.expected);  // written before the offset, as version 1 always has
    v("offset", self.offset);
  }
};

// The body is complete in the temporary file at path.
struct Finished {
  std::string task;
  std::string path;
  bool operator==(const Finished&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("task", self.task, kNonEmpty);
    v("path", self.path);
  }
};

struct Failed {
  std::string task;
  std::string errorDomain;
  std::int64_t errorCode = 0;
  std::string errorMessage;
  bool operator==(const Failed&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("task", self.task, kNonEmpty);
    v("errorDomain", self.errorDomain);
    v("errorCode", self.errorCode);
    v("errorMessage", self.errorMessage);
  }
};

// Ended well, but the file was already taken by an earlier delivery.
struct Completed {
  std::string task;
  bool operator==(const Completed&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("task", self.task, kNonEmpty);
  }
};

// The task is paused and keeps its bytes, for a reason in the POSIX domain (ENOSPC: no space
// beyond the reserve; EACCES: its store cannot be written). The service sends it when a transfer
// pauses; a client sends it when its delegate could not take a finished file, which then stays in
// the service and is delivered again later. A later resume of the task, or the condition
// clearing, ends the pause. With errorCode kPausedByUser it is the user's pause instead: a client
// sends it to stop a task under way with its bytes and validators kept, the service tells the
// session's clients so (also at their hello, and after it restarts), and only a resume of the
// task ends it. A service of an earlier build ignores it from a client, as it ignores the deferral
// of a task it holds no file of.
inline constexpr std::int64_t kPausedByUser = 0;
struct Paused {
  std::string task;
  std::int64_t errorCode = 0;
  std::string reason;
  bool operator==(const Paused&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("task", self.task, kNonEmpty);
    v("errorCode", self.errorCode);
    v("reason", self.reason);
  }
};

// Every pending event of the session has been sent since the welcome.
struct EventsDone {
  bool operator==(const EventsDone&) const = default;

  template <class Self, class Visitor>
  static void members(Self&, Visitor&) {}
};

// Tasks of a welcome too long for one frame; more follow, and the Welcome ends the list.
struct WelcomePart {
  std::vector<TaskInfo> tasks;
  bool operator==(const WelcomePart&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("tasks", self.tasks);
  }
};

// What an unfinished task that is not paused is doing, sent when it changes (and after the
// welcome) to clients whose hello said revision 2 or later. For `retrying`: the milliseconds
// until the next attempt (from when the message was sent) and why the last attempt failed;
// otherwise 0 and empty.
struct TaskActivity {
  std::string task;
  Activity activity = Activity::queued;
  std::int64_t retryInMs = 0;
  std::string errorDomain;
  std::int64_t errorCode = 0;
  std::string errorMessage;
  bool operator==(const TaskActivity&) const = default;

  template <class Self, class Visitor>
  static void members(Self& self, Visitor& v) {
    v("task", self.task, kNonEmpty);
    v("activity", self.activity);
    v("retryInMs", self.retryInMs);
    v("errorDomain", self.errorDomain);
    v("errorCode", self.errorCode);
    v("errorMessage", self.errorMessage);
  }
};

// The alternatives are in the order of MessageType.
using Message = std::variant<Hello, Resume, Cancel, Ack, Welcome, Progress, ResumedAt, Finished, Failed,
                             Completed, EventsDone, Paused, WelcomePart, TaskActivity>;

enum class MessageType {
  hello,
  resume,
  cancel,
  ack,
  welcome,
  progress,
  resumedAt,
  finished,
  failed,
  completed,
  eventsDone,
  paused,
  welcomePart,
  taskActivity
};

static_assert(std::is_same_v<
              std::variant_alternative_t<static_cast<std::size_t>(MessageType::paused), Message>, Paused>);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(MessageType::welcomePart), Message>,
                   WelcomePart>);
static_assert(
    std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(MessageType::taskActivity), Message>,
                   TaskActivity>);

// The session's task list as the messages that carry it: WelcomePart messages as needed, then
// the Welcome, each of whose frames stays within kMaxFrameBytes. A task that could not fit a
// frame even alone is left out and counted in `omitted`.
std::vector<Message> welcomeMessages(std::vector<TaskInfo> tasks, std::size_t* omitted = nullptr);

inline MessageType typeOf(const Message& message) {
  return static_cast<MessageType>(message.index());
}
std::string_view messageTypeName(MessageType type);
inline std::string_view messageTypeName(const Message& message) {
  return messageTypeName(typeOf(message));
}

// The whole frame (header and body) of a message; empty when the body would exceed the cap.
std::string encodeFrame(const Message& message);

// The message of one frame body (the JSON text after the version byte); nullopt when it is not
// a well-formed message.
std::optional<Message> decodeMessage(std::string_view json);

}  // namespace ipc
