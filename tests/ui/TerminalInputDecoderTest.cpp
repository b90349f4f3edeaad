/*
 * Feeds raw terminal bytes to the input decoder and compares the key, paste and mouse events that
 * come out with the expected ones. Each event is turned into a short string, so a whole sequence
 * can be compared as a list and a failure prints readably. Most cases run through one table, where
 * each entry gets a fresh decoder and its input is split into reads as a terminal might deliver
 * it. Two further tests cover what the table can't show: the decoder's state between reads, and
 * the size limit of a paste.
 */
#include "ui/detail/TerminalInputDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ui::Key;
using ui::detail::TerminalInputDecoder;

// Events written compactly: "k:down", "c:a", "p:text", "m:click@3,4", "m:wheelUp@0,0".
std::string describe(const ui::InputEvent& event) {
  if (const auto* key = std::get_if<ui::KeyEvent>(&event)) {
    // Each key case returns. A key without a case here would fall through to the std::get below,
    // which throws because the event holds no mouse event.
    switch (key->key) {
      case Key::character:
        return "c:" + key->text;
      case Key::paste:
        return "p:" + key->text;
      case Key::enter:
        return "k:enter";
      case Key::escape:
        return "k:escape";
      case Key::backspace:
        return "k:backspace";
      case Key::tab:
        return "k:tab";
      case Key::up:
        return "k:up";
      case Key::down:
        return "k:down";
      case Key::left:
        return "k:left";
      case Key::right:
        return "k:right";
      case Key::pageUp:
        return "k:pageUp";
      case Key::pageDown:
        return "k:pageDown";
      case Key::home:
        return "k:home";
      case Key::end:
        return "k:end";
      case Key::control:
        return "ctrl:" + key->text;
      case Key::f1:
        return "k:f1";
    }
  }
  const auto& mouse = std::get<ui::MouseEvent>(event);
  // Whatever is neither a click nor wheelUp is written as wheelDown, so a new mouse action needs
  // its own branch here.
  const char* action = mouse.action == ui::MouseAction::click     ? "click"
                       : mouse.action == ui::MouseAction::wheelUp ? "wheelUp"
                                                                  : "wheelDown";
  return std::string("m:") + action + "@" + std::to_string(mouse.column) + "," + std::to_string(mouse.row);
}

// One decoder takes all the reads in order, so a sequence cut between two of them can still be
// joined. The final flush stands for the timeout: it turns a lone escape byte into the escape key.
std::vector<std::string> decode(const std::vector<std::string>& reads, bool flush = true) {
  TerminalInputDecoder decoder;
  std::vector<ui::InputEvent> events;
  for (const auto& bytes : reads)
    decoder.feed(bytes, events);
  if (flush) decoder.flush(events);
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back(describe(e));
  return out;
}

TEST(TerminalInputDecoderTest, DecodesKeysMouseAndPaste) {
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> events;
  };
  // Mouse reports count from 1 and events from 0, so "11;9" becomes 10,8. X10 adds 32 to each
  // value as well, hence char(33 + 10) for column 10. The input starting with a zero byte is given
  // its length, 4, since a plain literal would end at that byte.
  const Case kCases[] = {
      {"typing", {"ab\xC3\xA9"}, {"c:a", "c:b", "c:\xC3\xA9"}},
      {"control keys", {"\r\n\x7f\x08\t"}, {"k:enter", "k:enter", "k:backspace", "k:backspace", "k:tab"}},
      {"ctrl letters for the line editor", {"\x01\x05\x15\x17"}, {"ctrl:a", "ctrl:e", "ctrl:u", "ctrl:w"}},
      {"other control bytes do nothing", {std::string("\x00\x1c\x1fx", 4)}, {"c:x"}},
      {"CSI arrows", {"\x1b[A\x1b[B\x1b[C\x1b[D"}, {"k:up", "k:down", "k:right", "k:left"}},
      {"SS3 arrows and keypad enter", {"\x1bOA\x1bOB\x1bOM"}, {"k:up", "k:down", "k:enter"}},
      {"paging",
       {"\x1b[5~\x1b[6~\x1b[H\x1b[F\x1b[1~\x1b[4~\x1b[7~\x1b[8~"},
       {"k:pageUp", "k:pageDown", "k:home", "k:end", "k:home", "k:end", "k:home", "k:end"}},
      {"modified arrow", {"\x1b[1;5B"}, {"k:down"}},
      {"F1 in its SS3, CSI and rxvt forms", {"\x1bOP\x1b[1;2P\x1b[11~"}, {"k:f1", "k:f1", "k:f1"}},
      {"unknown sequence dropped", {"\x1b[99~x"}, {"c:x"}},
      {"lone escape after the timeout", {"\x1b"}, {"k:escape"}},
      {"escape then a key", {"\x1bq"}, {"k:escape", "c:q"}},
      {"SGR click, release ignored", {"\x1b[<0;11;9M\x1b[<0;11;9m"}, {"m:click@10,8"}},
      {"SGR wheel", {"\x1b[<64;5;6M\x1b[<65;5;6M"}, {"m:wheelUp@4,5", "m:wheelDown@4,5"}},
      {"SGR other buttons and motion ignored", {"\x1b[<2;5;6M\x1b[<32;5;6M"}, {}},
      {"X10 click", {std::string("\x1b[M") + char(32) + char(33 + 10) + char(33 + 2)}, {"m:click@10,2"}},
      {"bracketed paste is one event", {"\x1b[200~hello\r\nworld\x1b[201~!"}, {"p:hello\r\nworld", "c:!"}},
      {"paste across reads, end marker split", {"\x1b[200~ab", "c\x1b[2", "01~"}, {"p:abc"}},
      {"paste holding escapes", {"\x1b[200~\x1b[2J\x1b[201~"}, {"p:\x1b[2J"}},
      {"sequence split across reads", {"\x1b", "[", "B"}, {"k:down"}},
      {"UTF-8 split across reads", {"\xE6\x97", "\xA5"}, {"c:\xE6\x97\xA5"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.reads), c.events);
  }
}

TEST(TerminalInputDecoderTest, WaitsForTheRestOfASequenceUntilFlushed) {
  TerminalInputDecoder decoder;
  std::vector<ui::InputEvent> events;
  decoder.feed("\x1b", events);
  EXPECT_TRUE(events.empty());
  // An escape byte alone may be the key or the start of a sequence, so it is held back without an
  // event.
  EXPECT_TRUE(decoder.hasPendingInput());
  decoder.feed("[A", events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(decoder.hasPendingInput());
  // Inside a paste nothing is pending: the paste waits for its end however long it takes.
  decoder.feed("\x1b[200~abc", events);
  EXPECT_FALSE(decoder.hasPendingInput());
  decoder.flush(events);
  // Still only the arrow key: the flush neither ends the open paste nor delivers its text early.
  EXPECT_EQ(events.size(), 1u);
  decoder.feed("\x1b[201~", events);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(describe(events[1]), "p:abc");
}

TEST(TerminalInputDecoderTest, AHugePasteIsCappedAtACharacterBoundary) {
  // One byte of room is left below the limit, and the next character needs two, so the limit falls
  // in the middle of the first é.
  std::string big(TerminalInputDecoder::kMaxPasteBytes - 1, 'a');
  big += "\xC3\xA9\xC3\xA9";
  auto events = decode({"\x1b[200~" + big + "\x1b[201~"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].size(), 2 + TerminalInputDecoder::kMaxPasteBytes - 1);  // "p:" + the a's; é cut whole
}

}  // namespace
