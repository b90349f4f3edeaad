/*
 * Turns a Message into the bytes of a frame, and the JSON text of a frame body back into a
 * Message. Both directions walk the members() list of the message's struct: Writer appends a JSON
 * value for each member, and Reader looks each one up by key and clears a flag when one does not
 * fit. The "type" string is tied to the variant's index by a table of names, so encoding goes from
 * index to name and decoding from name to index to the reader of that alternative. Splitting a
 * long task list uses the encoder itself to measure each task. The only state beyond constants is
 * local to a call.
 */
#include "ipc/Protocol.h"

#include <array>
#include <type_traits>
#include <utility>

#include "foundation/JSONSerialization.h"
#include "foundation/Value.h"

namespace ipc {

using foundation::Record;
using foundation::Value;

namespace {

// Indexed by Message::index(), so the order must be that of the variant's alternatives: "welcome"
// is at 4, as Welcome is. A name in the wrong place would make decoding read one type's members as
// another's.
constexpr std::array<std::string_view, std::variant_size_v<Message>> kTypeNames = {
    "hello",    "resume", "cancel",    "ack",        "welcome", "progress",    "resumedAt",
    "finished", "failed", "completed", "eventsDone", "paused",  "welcomePart", "taskActivity",
};

// In the order of the enumerators, with the unknown name last, because both lookups fall back to
// the last entry.
constexpr std::array<std::string_view, 5> kStateNames = {"waiting", "running", "downloaded", "failed",
                                                         "unknown"};
// Stops the build when an enumerator is added before `unknown` without a name here.
static_assert(kStateNames.size() == static_cast<std::size_t>(TaskState::unknown) + 1);
constexpr std::array<std::string_view, 4> kActivityNames = {"queued", "running", "retrying", "unknown"};
static_assert(kActivityNames.size() == static_cast<std::size_t>(Activity::unknown) + 1);

// The enumerator of `names` that `name` is, else the last (unknown).
template <class Enum, std::size_t N>
Enum named(const std::array<std::string_view, N>& names, std::string_view name) {
  // "failed" is found at 3 and becomes TaskState::failed; a name that is not in the table, the
  // empty one included, falls through to the last.
  for (std::size_t index = 0; index < N; ++index)
    if (names[index] == name) return static_cast<Enum>(index);
  return static_cast<Enum>(N - 1);
}

template <class Enum, std::size_t N>
std::string_view nameOf(const std::array<std::string_view, N>& names, Enum value) {
  // A negative value converts to a huge index, so it too gets the last name.
  auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : names.back();
}

// Writes each member a message's members() names, in that order.
struct Writer {
  Value::Members members;

  // Takes the NonEmpty tag only so that one members() list suits both visitors. Nothing is checked
  // here: an empty name is written, and Reader refuses it.
  void operator()(std::string_view key, const std::string& value, NonEmpty = {}) {
    members.emplace_back(std::string(key), Value::string(value));
  }
  void operator()(std::string_view key, const std::int64_t& value) {
    members.emplace_back(std::string(key), Value::integer(value));
  }
  void operator()(std::string_view key, const TaskState& value) {
    members.emplace_back(std::string(key), Value::string(std::string(taskStateName(value))));
  }
  void operator()(std::string_view key, const Activity& value) {
    members.emplace_back(std::string(key), Value::string(std::string(activityName(value))));
  }
  // A member that is an object of its own.
  template <class T>
  requires(std::is_same_v<T, ClientSettings> || std::is_same_v<T, KeptFailure>) void operator()(
      std::string_view key, const T& value) {
    members.emplace_back(std::string(key), write(value));
  }
  // A member without a value is left out.
  template <class T>
  void operator()(std::string_view key, const std::optional<T>& value) {
    // Calls the overload for the value inside, so optional settings become a nested object.
    if (value) (*this)(key, *value);
  }
  void operator()(std::string_view key, const std::vector<TaskInfo>& tasks) {
    Value::Array array;
    array.reserve(tasks.size());
    for (const auto& info : tasks)
      array.push_back(write(info));
    members.emplace_back(std::string(key), Value::array(std::move(array)));
  }

  template <class T>
  static Record write(const T& value) {
    // A Writer of its own keeps a nested object's members apart from those of the object around
    // it.
    Writer writer;
    T::members(value, writer);
    return Value::object(std::move(writer.members));
  }
};

// Reads each member a message's members() names; any one missing, of the wrong kind or empty
// where it must not be makes the whole message unreadable.
struct Reader {
  const Value& object;
  // Only ever goes from true to false. The walk goes on after a failure, and read() then throws
  // the partly filled value away.
  bool ok = true;

  void operator()(std::string_view key, std::string& out) {
    auto value = object.stringForKey(key);
    if (!value) {
      ok = false;
      return;
    }
    out = std::move(*value);
  }
  void operator()(std::string_view key, std::string& out, NonEmpty) {
    (*this)(key, out);
    if (out.empty()) ok = false;
  }
  void operator()(std::string_view key, std::int64_t& out) {
    // The kind is checked before the value is dereferenced, so a string that holds digits is
    // refused, not converted.
    Record value = object.objectForKey(key);
    if (!value || value->kind() != Value::Kind::integer) {
      ok = false;
      return;
    }
    out = *value->integerValue();
  }
  void operator()(std::string_view key, TaskState& out) {
    std::string name;
    (*this)(key, name);
    // A missing name leaves `name` empty and reads as `unknown`, but `ok` is already false by
    // then, so a missing state is still an error while an unfamiliar one is not.
    out = taskStateNamed(name);
  }
  void operator()(std::string_view key, Activity& out) {
    std::string name;
    (*this)(key, name);
    out = activityNamed(name);
  }
  template <class T>
  requires(std::is_same_v<T, ClientSettings> || std::is_same_v<T, KeptFailure>) void operator()(
      std::string_view key, T& out) {
    // The nested read has its own flag, so its failure must be carried over to this one. A missing
    // object comes back as nullopt as well.
    auto value = read<T>(object.objectForKey(key));
    if (!value) {
      ok = false;
      return;
    }
    out = std::move(*value);
  }
  // A member left out reads as nullopt; one that is there must be of its kind.
  template <class T>
  void operator()(std::string_view key, std::optional<T>& out) {
    out.reset();
    if (!object.objectForKey(key)) return;
    T value{};
    (*this)(key, value);
    if (ok) out = std::move(value);
  }
  void operator()(std::string_view key, std::vector<TaskInfo>& out) {
    Record tasks = object.objectForKey(key);
    if (!tasks || !tasks->arrayValue()) {
      ok = false;
      return;
    }
    for (const Record& element : *tasks->arrayValue()) {
      // One unreadable task fails the whole list; an empty array is valid and adds nothing.
      auto info = read<TaskInfo>(element);
      if (!info) {
        ok = false;
        return;
      }
      out.push_back(std::move(*info));
    }
  }

  template <class T>
  static std::optional<T> read(const Record& record) {
    if (!record || !record->isObject()) return std::nullopt;
    T value;
    Reader reader{*record};
    T::members(value, reader);
    if (!reader.ok) return std::nullopt;
    return value;
  }
};

// The index is known only at run time but the type must be known at compile time, so this builds a
// table with one reading function per alternative and calls the one at `index`. For "ack", index 3
// runs Reader::read<Ack>. The index must be below the number of alternatives; it is not checked
// here.
template <std::size_t... I>
std::optional<Message> readAlternative(std::size_t index, const Record& root, std::index_sequence<I...>) {
  using Read = std::optional<Message> (*)(const Record&);
  constexpr std::array<Read, sizeof...(I)> kReaders = {+[](const Record& record) -> std::optional<Message> {
    auto value = Reader::read<std::variant_alternative_t<I, Message>>(record);
    if (!value) return std::nullopt;
    return Message(std::in_place_index<I>, std::move(*value));
  }...};
  return kReaders[index](root);
}

// Most significant byte first, whatever the machine's own order: 300 is written as 00 00 01 2c.
void putBigEndian(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>((value >> 24) & 0xff));
  out.push_back(static_cast<char>((value >> 16) & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
  out.push_back(static_cast<char>(value & 0xff));
}

}  // namespace

std::string_view messageTypeName(MessageType type) {
  auto index = static_cast<std::size_t>(type);
  return index < kTypeNames.size() ? kTypeNames[index] : "unknown";
}

std::string_view taskStateName(TaskState state) {
  return nameOf(kStateNames, state);
}

TaskState taskStateNamed(std::string_view name) {
  return named<TaskState>(kStateNames, name);
}

std::string_view activityName(Activity activity) {
  return nameOf(kActivityNames, activity);
}

Activity activityNamed(std::string_view name) {
  return named<Activity>(kActivityNames, name);
}

std::string encodeFrame(const Message& message) {
  Writer writer;
  writer.members.emplace_back("type", Value::string(std::string(messageTypeName(message))));
  // `typed` is a const reference, so its type must be decayed before members() can be named on it.
  std::visit([&](const auto& typed) { std::decay_t<decltype(typed)>::members(typed, writer); }, message);
  std::string json =
      foundation::JSONSerialization::dataWithJSONObject(*Value::object(std::move(writer.members)));
  // The extra 1 is the version byte, which the length counts. The length field itself is not
  // counted: 100 bytes of JSON give a length of 101 and a frame of 105 bytes.
  if (json.size() + 1 > kMaxFrameBytes) return {};
  std::string frame;
  frame.reserve(kFrameHeaderBytes + json.size());
  putBigEndian(frame, static_cast<std::uint32_t>(json.size() + 1));
  frame.push_back(static_cast<char>(kProtocolVersion));
  frame += json;
  return frame;
}

// Fills parts greedily in the order given. With a budget of 100 and costs of 60, 30 and 20, the
// first two tasks go into a WelcomePart and the third into the Welcome.
std::vector<Message> welcomeMessages(std::vector<TaskInfo> tasks, std::size_t* omitted) {
  // A task costs its own text in the array plus a comma; the frame's own bytes are those of an
  // empty list.
  const std::size_t frameBytes = encodeFrame(Welcome{}).size();
  const std::size_t budget = kMaxFrameBytes + 4 - frameBytes;  // the length field does not count
  std::vector<Message> messages;
  std::vector<TaskInfo> part;
  std::size_t used = 0;
  if (omitted) *omitted = 0;
  for (auto& task : tasks) {
    std::string alone = encodeFrame(Welcome{{task}});
    std::size_t cost = alone.size() - frameBytes + 1;
    // An empty encoding makes the unsigned subtraction above wrap, so `cost` means nothing then
    // and emptiness is tested first. Such a task is skipped and the later ones still go out.
    if (alone.empty() || cost > budget) {
      if (omitted) ++*omitted;
      continue;
    }
    // Cannot be true while `part` is empty, since a single cost is within the budget by now, so no
    // empty part is sent.
    if (used + cost > budget) {
      messages.emplace_back(WelcomePart{std::move(part)});
      // A moved-from vector has unspecified contents, so it is cleared before it is filled again.
      part.clear();
      used = 0;
    }
    used += cost;
    part.push_back(std::move(task));
  }
  // Added even when there are no tasks or none are left, because the Welcome is what ends the
  // list.
  messages.emplace_back(Welcome{std::move(part)});
  return messages;
}

// Members that the type's members() does not name are never looked at, so a message with
// additional ones still decodes.
std::optional<Message> decodeMessage(std::string_view json) {
  Record root = foundation::JSONSerialization::JSONObjectWithData(
      json, foundation::JSONSerialization::ReadingOptions::none, kMaxFrameBytes);
  if (!root || !root->isObject()) return std::nullopt;
  auto typeName = root->stringForKey("type");
  if (!typeName) return std::nullopt;
  for (std::size_t index = 0; index < kTypeNames.size(); ++index)
    if (kTypeNames[index] == *typeName)
      return readAlternative(index, root, std::make_index_sequence<std::variant_size_v<Message>>());
  return std::nullopt;
}

}  // namespace ipc
