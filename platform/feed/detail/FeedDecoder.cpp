#include "feed/detail/FeedDecoder.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "feed/FeedParser.h"
#include "feed/detail/FeedText.h"

namespace feed::detail {
namespace {

using namespace std::string_view_literals;

enum class Mode { sniffing, utf8, checkedUTF8, converted, latin1 };
// What a step of the decoding came to: go on, the bytes are not what the reading assumed (read
// them again another way), or the reading has ended.
enum class Step { more, invalid, ended };

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF"sv;
// Enough for a declaration (it is looked for in the first 1024 bytes) after a byte-order mark.
constexpr std::size_t kOpeningBytes = 1024 + 3;
// The opening is fed in small pieces, so that a large first piece is not copied whole.
constexpr std::size_t kOpeningPiece = 4096;
constexpr std::size_t kOutBytes = 64 * 1024;
// Checked UTF-8 goes to the sink in pieces of this size, straight into its buffer.
constexpr std::size_t kCheckedPiece = std::size_t{1} << 20;

// The bytes a character starting with `lead` takes (1 for a byte that starts none).
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// The length of `text` without a character its end cuts.
std::size_t completeLength(std::string_view text) {
  std::size_t size = text.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    auto c = static_cast<unsigned char>(text[size - back]);
    if ((c & 0xC0) == 0x80) continue;
    return c >= 0xC0 && sequenceLength(c) > back ? size - back : size;
  }
  return size;
}

// The first bytes of the text, held until the declaration in them can be rewritten.
class Opening {
 public:
  void reset(bool dropMark) {
    std::string().swap(held_);
    done_ = false;
    dropMark_ = dropMark;
  }
  bool done() const { return done_; }
  // False when the reader ended.
  bool put(std::string_view text, bool end, TextSink& reader) {
    if (done_) return text.empty() || reader.write(text);
    held_.append(text);
    // White space before the first character counts for nothing: drop it as it comes, so that
    // any amount of it is never held.
    std::size_t mark = dropMark_ && held_.starts_with(kByteOrderMark) ? 3 : 0;
    std::size_t space = leadingSpace(std::string_view(held_).substr(mark));
    if (space && mark + space == held_.size()) held_.resize(mark);
    if (held_.size() - mark < kOpeningBytes && !end) return true;
    rewriteOpening(held_, dropMark_);
    done_ = true;
    std::string held = std::move(held_);
    held_ = std::string();
    return held.empty() || reader.write(held);
  }

 private:
  std::string held_;
  bool done_ = false;
  bool dropMark_ = true;
};

}  // namespace

struct FeedDecoder::Impl {
  Impl(TextSink& reader, std::optional<std::string> httpCharset, Replay replay)
      : reader(reader),
        httpCharset(std::move(httpCharset)),
        replay(std::move(replay)),
        out(new char[kOutBytes]) {}

  TextSink& reader;
  std::optional<std::string> httpCharset;
  Replay replay;
  std::unique_ptr<char[]> out;

  Mode mode = Mode::sniffing;
  bool strict = false;  // converted text: an invalid byte fails the load instead of another reading
  std::string charset;
  std::unique_ptr<void, IconvCloser> converter;
  std::size_t skip = 0;      // raw bytes at the start that are no text (a byte-order mark)
  std::size_t position = 0;  // raw bytes this reading has taken
  std::size_t pushed = 0;    // raw bytes given to push() and commitDirect(), which a replay gives again
  std::string sniff;         // raw bytes held until the reading is chosen
  bool httpCharsetTried = false;
  bool marksChecked = false;
  std::string carry;  // raw bytes of a character the last piece cut
  Opening opening;
  foundation::ErrorRef failure;
  char* direct = nullptr;  // the room handed out by directRoom()
  // Converted readings: raw white space dropped before the declaration (which `position` does not
  // count), the raw offset of the bytes a pass step is given, and the anchors.
  std::size_t droppedSpace = 0;
  std::uint64_t stepRaw = 0;
  std::vector<TextAnchor> anchors;

  // The text so far meets the bytes so far at `raw`, once the opening is through.
  void anchorAt(std::uint64_t raw) {
    if (!opening.done() || reader.ended()) return;
    std::uint64_t text = reader.textBytes();
    if (!anchors.empty() && (anchors.back().bytes >= raw || anchors.back().text >= text)) return;
    anchors.push_back({text, raw});
  }

  bool useCharset(const std::string& name, bool strictly) {
    if (name == kLatin1) {
      choose(Mode::latin1, true);
      return true;
    }
    if (!isPlainCharsetName(name)) return false;
    iconv_t raw = iconv_open("UTF-8", name.c_str());
    if (raw == reinterpret_cast<iconv_t>(-1)) return false;
    converter.reset(raw);
    charset = name;
    strict = strictly;
    choose(Mode::converted, true);
    return true;
  }
  void choose(Mode next, bool dropMark) {
    mode = next;
    opening.reset(dropMark);
    // A character of a single-byte set is at most three bytes of UTF-8 (it lies in the BMP), and
    // no multi-byte set takes fewer raw bytes per UTF-8 byte.
    reader.expectTextPerByte(next == Mode::latin1 ? 2 : next == Mode::converted ? 3 : 1);
  }

  // Picks the reading from the first raw bytes; false while they do not tell yet.
  bool decide(bool end) {
    auto startsWith = [&](std::string_view prefix) { return std::string_view(sniff).starts_with(prefix); };
    if (httpCharset && !httpCharsetTried) {
      std::string name = trimCharset(*httpCharset);
      if (isUTF8CharsetName(name)) {
        // Invalid bytes are left for the XML reader, which reports where they are.
        if (sniff.size() < kByteOrderMark.size() && kByteOrderMark.starts_with(sniff) && !end) return false;
        if (startsWith(kByteOrderMark)) skip = kByteOrderMark.size();
        choose(Mode::utf8, false);
        return true;
      }
      if (!name.empty() && useCharset(name, true)) return true;
      httpCharsetTried = true;  // a charset nobody knows says nothing: look at the bytes instead
    }
    if (!marksChecked) {
      if (sniff.size() < 4 && !end) return false;
      struct Mark {
        std::string_view bytes;
        const char* charset;
        bool strip;
      };
      const Mark marks[] = {
          {kByteOrderMark, "UTF-8", true},           {"\x00\x00\xFE\xFF"sv, "UTF-32BE", true},
          {"\xFF\xFE\x00\x00"sv, "UTF-32LE", true},  {"\xFE\xFF"sv, "UTF-16BE", true},
          {"\xFF\xFE"sv, "UTF-16LE", true},          {"\x3C\x00\x3F\x00"sv, "UTF-16LE", false},
          {"\x00\x3C\x00\x3F"sv, "UTF-16BE", false},
      };
      for (const auto& mark : marks) {
        if (!startsWith(mark.bytes)) continue;
        skip = mark.strip ? mark.bytes.size() : 0;
        if (std::string_view(mark.charset) == "UTF-8") {
          choose(Mode::utf8, false);
        } else if (!useCharset(mark.charset, true)) {
          failure = decodingError(mark.charset);
          choose(Mode::utf8, false);
        }
        return true;
      }
      marksChecked = true;
    }
    std::size_t space = leadingSpace(sniff);
    droppedSpace += space;
    sniff.erase(0, space);
    if (sniff.size() < 1024 && !end) return false;
    if (auto declared = declaredEncoding(sniff); declared && !isUTF8CharsetName(*declared) &&
                                                 !isWideCharsetName(*declared) &&
                                                 useCharset(*declared, false)) {
      return true;
    }
    choose(Mode::checkedUTF8, false);
    return true;
  }

  Step emitText(std::string_view text) {
    while (!opening.done() && !text.empty()) {
      std::size_t n = std::min(text.size(), kOpeningPiece);
      if (!opening.put(text.substr(0, n), false, reader)) return Step::ended;
      text.remove_prefix(n);
    }
    if (!text.empty() && !reader.write(text)) return Step::ended;
    return Step::more;
  }

  // UTF-8 made only of whole characters, checked as it is copied into the reader's buffer.
  Step emitChecked(std::string_view text) {
    while (!text.empty()) {
      std::size_t n = std::min(text.size(), opening.done() ? kCheckedPiece : kOpeningPiece);
      if (n < text.size()) n = std::max<std::size_t>(completeLength(text.substr(0, n)), 1);
      std::string_view piece = text.substr(0, n);
      if (!opening.done()) {
        if (!isWellFormedUTF8(piece)) return Step::invalid;
        if (!opening.put(piece, false, reader)) return Step::ended;
      } else {
        char* to = reader.room(n);
        if (!to) return Step::ended;
        if (!copyCheckedUTF8(piece, to)) return Step::invalid;
        if (!reader.commit(n)) return Step::ended;
      }
      text.remove_prefix(n);
    }
    return Step::more;
  }

  Step passChecked(std::string_view bytes) {
    if (!carry.empty()) {
      std::size_t need = sequenceLength(static_cast<unsigned char>(carry[0]));
      while (carry.size() < need && !bytes.empty()) {
        carry += bytes[0];
        bytes.remove_prefix(1);
      }
      if (carry.size() < need) return Step::more;
      std::string whole = std::move(carry);
      carry.clear();
      if (Step step = emitChecked(whole); step != Step::more) return step;
    }
    std::size_t complete = completeLength(bytes);
    Step step = emitChecked(bytes.substr(0, complete));
    if (step == Step::more) carry.assign(bytes.substr(complete));
    return step;
  }

  Step passLatin1(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t n = std::min(bytes.size(), kOutBytes / 2);
      char* to = opening.done() ? reader.room(2 * n) : out.get();
      if (!to) return Step::ended;
      char* p = to;
      for (unsigned char c : bytes.substr(0, n)) {
        if (c < 0x80) {
          *p++ = static_cast<char>(c);
        } else {
          *p++ = static_cast<char>(0xC0 | (c >> 6));
          *p++ = static_cast<char>(0x80 | (c & 0x3F));
        }
      }
      auto written = static_cast<std::size_t>(p - to);
      if (to != out.get()) {
        if (!reader.commit(written)) return Step::ended;
      } else if (Step step = emitText(std::string_view(to, written)); step != Step::more) {
        return step;
      }
      bytes.remove_prefix(n);
      stepRaw += n;
      anchorAt(stepRaw);
    }
    return Step::more;
  }

  Step invalidConverted() {
    if (!strict) return Step::invalid;
    failure = decodingError(charset);
    return Step::ended;
  }

  Step passConverted(std::string_view bytes) {
    std::string joined;
    // The raw offset of bytes[0]: a character carried from the last step began before it.
    std::uint64_t raw = stepRaw;
    if (!carry.empty()) {
      raw -= carry.size();
      joined = std::move(carry);
      carry.clear();
      joined.append(bytes);
      bytes = joined;
    }
    auto cd = static_cast<iconv_t>(converter.get());
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    while (inLeft > 0) {
      char* o = out.get();
      std::size_t outLeft = kOutBytes;
      std::size_t result = iconv(cd, &in, &inLeft, &o, &outLeft);
      int failed = result == static_cast<std::size_t>(-1) ? errno : 0;
      if (o != out.get()) {
        if (Step step = emitText(std::string_view(out.get(), static_cast<std::size_t>(o - out.get())));
            step != Step::more)
          return step;
        anchorAt(raw + static_cast<std::uint64_t>(in - bytes.data()));
      }
      if (!failed || failed == E2BIG) continue;
      if (failed == EINVAL) {  // a character the piece cuts: wait for the rest of it
        carry.assign(in, inLeft);
        return Step::more;
      }
      return invalidConverted();
    }
    return Step::more;
  }

  Step flushConverted() {
    if (!carry.empty()) return invalidConverted();  // the text ends inside a character
    auto cd = static_cast<iconv_t>(converter.get());
    for (;;) {
      // What a stateful encoding still holds.
      char* o = out.get();
      std::size_t outLeft = kOutBytes;
      std::size_t result = iconv(cd, nullptr, nullptr, &o, &outLeft);
      if (o == out.get()) return result == static_cast<std::size_t>(-1) ? invalidConverted() : Step::more;
      if (Step step = emitText(std::string_view(out.get(), static_cast<std::size_t>(o - out.get())));
          step != Step::more)
        return step;
    }
  }

  Step process(std::string_view bytes) {
    if (failure || reader.ended()) return Step::ended;
    while (mode == Mode::sniffing) {
      // Only the first bytes are held, a small piece at a time, however large `bytes` is.
      std::size_t n = std::min(bytes.size(), kOpeningPiece);
      sniff.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (!decide(false)) {
        if (bytes.empty()) return Step::more;
        continue;
      }
      std::string held = std::move(sniff);
      sniff = std::string();
      if (Step step = process(held); step != Step::more) return step;
    }
    if (position < skip) {
      std::size_t n = std::min(skip - position, bytes.size());
      position += n;
      bytes.remove_prefix(n);
    }
    stepRaw = droppedSpace + position;
    position += bytes.size();
    switch (mode) {
      case Mode::utf8:
        return emitText(bytes);
      case Mode::checkedUTF8:
        return passChecked(bytes);
      case Mode::latin1:
        return passLatin1(bytes);
      case Mode::converted:
        return passConverted(bytes);
      case Mode::sniffing:
        break;
    }
    return Step::more;
  }

  // Everything that came is in; what a reading still holds goes out.
  Step flush() {
    if (failure || reader.ended()) return Step::ended;
    if (mode == Mode::sniffing) {
      decide(true);
      std::string held = std::move(sniff);
      sniff = std::string();
      if (Step step = process(held); step != Step::more) return step;
    }
    if (mode == Mode::checkedUTF8 && !carry.empty()) return Step::invalid;
    if (mode == Mode::converted) {
      if (Step step = flushConverted(); step != Step::more) return step;
    }
    if (!opening.put({}, true, reader)) return Step::ended;
    if (mode == Mode::converted || mode == Mode::latin1) anchorAt(droppedSpace + position);
    return Step::more;
  }

  // The bytes are not what this reading took them for: the next reading from the first byte.
  // Text declared in another encoding is read as UTF-8 next, and UTF-8 as ISO Latin-1.
  Step readAgain() {
    if (!reader.restart()) return Step::ended;
    Mode next = mode == Mode::checkedUTF8 ? Mode::latin1 : Mode::checkedUTF8;
    converter.reset();
    carry.clear();
    position = 0;
    droppedSpace = 0;
    anchors.clear();
    choose(next, next == Mode::latin1);
    Step result = Step::more;
    std::size_t left = pushed;
    bool read = replay([&](std::string_view piece) {
      piece = piece.substr(0, left);
      left -= piece.size();
      result = process(piece);
      return result == Step::more && left > 0;
    });
    if (!read) {
      failure =
          foundation::Error::make(foundation::Error::kFeedDomain, static_cast<long>(FeedErrorCode::noData),
                                  "cannot read the feed's bytes again for another decoding");
      return Step::ended;
    }
    return result;
  }
};

FeedDecoder::FeedDecoder(TextSink& sink, std::optional<std::string> httpCharset, Replay replay)
    : impl_(std::make_unique<Impl>(sink, std::move(httpCharset), std::move(replay))) {}

FeedDecoder::~FeedDecoder() = default;

bool FeedDecoder::push(std::string_view bytes) {
  impl_->pushed += bytes.size();
  Step step = impl_->process(bytes);
  while (step == Step::invalid)
    step = impl_->readAgain();
  return step == Step::more;
}

char* FeedDecoder::directRoom(std::size_t size) {
  Impl& d = *impl_;
  bool unchanged = d.mode == Mode::utf8 || d.mode == Mode::checkedUTF8;
  if (!unchanged || !d.opening.done() || !d.carry.empty() || d.position < d.skip || d.failure ||
      d.reader.ended())
    return d.direct = nullptr;
  return d.direct = d.reader.room(size);
}

bool FeedDecoder::commitDirect(std::size_t size) {
  Impl& d = *impl_;
  std::string_view bytes(std::exchange(d.direct, nullptr), size);
  d.position += size;
  d.pushed += size;
  Step step = Step::more;
  if (d.mode == Mode::checkedUTF8) {
    // A character the piece cuts is held back and goes with the next bytes.
    std::size_t complete = completeLength(bytes);
    if (!isWellFormedUTF8(bytes.substr(0, complete))) {
      step = Step::invalid;
    } else {
      d.carry.assign(bytes.substr(complete));
      bytes = bytes.substr(0, complete);
    }
  }
  if (step == Step::more && !bytes.empty() && !d.reader.commit(bytes.size())) step = Step::ended;
  while (step == Step::invalid)
    step = d.readAgain();
  return step == Step::more;
}

bool FeedDecoder::readsBytesAsTheyAre() const {
  return impl_->mode == Mode::utf8 || impl_->mode == Mode::checkedUTF8;
}

std::string FeedDecoder::convertedCharset() const {
  if (impl_->mode == Mode::latin1) return kLatin1;
  return impl_->mode == Mode::converted ? impl_->charset : std::string();
}

const std::vector<TextAnchor>& FeedDecoder::anchors() const {
  return impl_->anchors;
}

bool FeedDecoder::finish(foundation::ErrorRef& error) {
  Impl& d = *impl_;
  Step step = Step::more;
  for (;;) {
    if (step == Step::invalid) {
      step = d.readAgain();
      continue;
    }
    if (step == Step::ended) break;
    step = d.flush();
    if (step == Step::more) break;
  }
  if (d.failure && !d.reader.ended()) {
    error = d.failure;
    return false;
  }
  return true;
}

namespace {

// The whole text in a string.
class StringSink : public TextSink {
 public:
  char* room(std::size_t size) override {
    if (text_.size() < fill_ + size) text_.resize(std::max(fill_ + size, text_.size() + text_.size() / 2));
    return text_.data() + fill_;
  }
  bool commit(std::size_t size) override {
    fill_ += size;
    return true;
  }
  bool write(std::string_view text) override {
    if (!text.empty()) std::memcpy(room(text.size()), text.data(), text.size());
    return commit(text.size());
  }
  bool ended() const override { return false; }
  std::uint64_t textBytes() const override { return fill_; }
  bool restart() override {
    fill_ = 0;
    return true;
  }
  std::string take() {
    text_.resize(fill_);
    return std::move(text_);
  }

 private:
  std::string text_;
  std::size_t fill_ = 0;
};

}  // namespace

foundation::Result<std::string> decodeFeedText(const FeedDecoder::Replay& replay,
                                               const std::optional<std::string>& httpCharset) {
  StringSink sink;
  FeedDecoder decoder(sink, httpCharset, replay);
  bool read = replay([&](std::string_view piece) { return decoder.push(piece); });
  foundation::ErrorRef error;
  if (!decoder.finish(error)) return error;
  if (!read) {
    return foundation::Error::make(foundation::Error::kFeedDomain, static_cast<long>(FeedErrorCode::noData),
                                   "cannot read the feed's bytes again for another decoding");
  }
  return sink.take();
}

foundation::Result<std::string> decodeFeedText(std::string_view bytes,
                                               const std::optional<std::string>& httpCharset) {
  return decodeFeedText(
      [bytes](const std::function<bool(std::string_view)>& piece) { return piece(bytes), true; },
      httpCharset);
}

}  // namespace feed::detail
