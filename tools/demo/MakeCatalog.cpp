// tidewell-demo-catalog BASE_URL DIR: writes the demo's podcast directory into DIR for a server
// reachable at BASE_URL ("https://127.0.0.1:PORT"): a few fictional podcasts with realistic RSS 2.0
// and Atom feeds (one of several thousand episodes), and the directory's answers in
// DIR/search/<word>.json for every word of four or more letters of their names and authors (and
// every prefix of such a word, since the search screen asks on each keystroke). Media live on the
// server's generated /media route as playable WAV audio (`format=wav`: a tune of soft tones,
// made as it is sent, so nothing is stored), throttled so that download bars visibly move.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TestServer.h"

namespace {

// The position of a podcast in kPodcasts is part of its identity: record() derives the collection
// id from it and mediaURL() the audio seed. The two flags stand last with defaults, so a table row
// may leave them out.
struct Podcast {
  std::string slug, name, artist, genre, blurb;
  int episodes;
  bool atom = false;
  bool sameFileNames = false;  // every enclosure ends in "media.wav", as some hosts do
};

// Reordering the rows or inserting one in the middle changes the ids and tunes of the podcasts
// after it; a new row belongs at the end. Slugs become file names and URL parts without escaping,
// so they keep to lower-case letters and hyphens.
const std::vector<Podcast> kPodcasts = {
    {"harbour-lights", "Harbour Lights", "Mara Quill", "Society & Culture",
     "Stories from the people who keep a small harbour town running through the winter.", 24},
    {"tidewell-science-hour", "Tidewell Science Hour", "Otto Fenwick & Ada Brill", "Science",
     "Two curious hosts and one question a week, answered with the help of working scientists.", 180},
    {"long-archive", "The Long Archive", "Nell Ashdown", "History",
     "A daily reading from letters, diaries and ship logs, read aloud since the early days of the feed.",
     3200},
    {"kitchen-circuit", "Kitchen Circuit", "Pim Varga", "Arts",
     "Cooking as engineering: heat, timing, and the occasional small fire.", 60, true},
    {"night-shift-radio", "Night Shift Radio", "Juno Okafor", "Music",
     "Quiet music for people who work while everyone else sleeps.", 40, false, true},
};

// Escapes quotes and backslashes alone, which is enough for the table's own text. A control
// character such as a line break would pass through and make the JSON invalid.
std::string jsonEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Raises a first letter from a to z and leaves other text as it is, the empty string included: "a
// storm in March" becomes "A storm in March".
std::string capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// `t` in UTC as strftime's `format` writes it.
std::string utcText(std::time_t t, const char* format) {
  // The longest format in use gives 29 characters. strftime leaves the buffer's contents
  // unspecified when the text does not fit, so a longer format needs a larger buffer.
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The day and month names come out in English because the program stays in the "C" locale it
// starts in; a call to setlocale could change them and break the feed's dates.
std::string rfc822(std::time_t t) {
  return utcText(t, "%a, %d %b %Y %H:%M:%S GMT");
}

std::string rfc3339(std::time_t t) {
  return utcText(t, "%Y-%m-%dT%H:%M:%SZ");
}

const char* kTopics[] = {"the lighthouse keeper", "a storm in March",    "the ferry timetable",
                         "salt and iron",         "the winter market",   "an unexpected letter",
                         "tides and moons",       "the old boatyard",    "night fishing",
                         "the harbour choir",     "a map nobody trusts", "the first warm day"};

// Media: WAV audio of 2 to 6 MB (45 s to over two minutes), an even size so that it holds whole
// samples, throttled to about 400 KB/s; the seed makes every episode's tune different.
std::string mediaURL(const std::string& base, const Podcast& p, int n, std::size_t index, long& size) {
  // The size depends on the episode and the podcast's index alone, so a new run writes the same
  // one. Episode 3200 of index 2 gives 25,550,258, which modulo 4,000,000 is 1,550,258, so the
  // file has 3,550,258 bytes.
  size = 2'000'000 + static_cast<long>((n * 7919 + static_cast<int>(index) * 104729) % 4'000'000);
  size -= size % 2;
  std::string name =
      p.sameFileNames ? std::to_string(n) + "/media.wav" : "episode-" + std::to_string(n) + ".wav";
  // The same size goes into the URL and, through the reference parameter, into the feed's length
  // attribute, so the two agree. Episode numbers stay below 100000, so seeds of different podcasts
  // do not meet: index 2, episode 3200 gives 203200.
  return base + "/media/" + p.slug + "/" + name + "?size=" + std::to_string(size) +
         "&seed=" + std::to_string(index * 100000 + static_cast<std::size_t>(n)) + "&rate=400000&format=wav";
}

// Builds HTML whose text is not escaped here. The callers make it fit for XML, writeRSS() with a
// CDATA section and writeAtom() by escaping it.
std::string description(const Podcast& p, int n) {
  std::string topic = kTopics[n % (sizeof kTopics / sizeof *kTopics)];
  std::string html = "<p>In episode " + std::to_string(n) + " of <b>" + p.name + "</b>, " + p.artist +
                     " turns to " + topic + ".</p><p>" + p.blurb + "</p>";
  // The modulo wraps round the twelve topics: episode 10 has chapters on topics 10, 11, 0, 1, 2
  // and 3. Chapter 1 repeats the topic of the opening sentence, since i starts at 0.
  for (int i = 0; i < 6; ++i)
    html += "<p>Chapter " + std::to_string(i + 1) + ": notes on " + kTopics[(n + i) % 12] +
            ", with listener letters, corrections from last week, and a short walk along the quay "
            "while the recorder is still running.</p>";
  return html;
}

// Writes the items newest first, counting down from the last episode. `index` must be the
// podcast's position in kPodcasts, or the media seeds change.
void writeRSS(const std::filesystem::path& file, const std::string& base, const Podcast& p,
              std::size_t index) {
  std::ofstream out(file);
  std::time_t now = std::time(nullptr);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<rss version=\"2.0\" xmlns:itunes=\"http://www.itunes.com/dtds/podcast-1.0.dtd\" "
         "xmlns:content=\"http://purl.org/rss/1.0/modules/content/\">\n<channel>\n"
      << "  <title>" << testserver::xmlEscaped(p.name) << "</title>\n  <link>" << base << "/</link>\n"
      << "  <description>" << testserver::xmlEscaped(p.blurb) << "</description>\n  <language>en</language>\n"
      << "  <itunes:author>" << testserver::xmlEscaped(p.artist) << "</itunes:author>\n"
      << "  <itunes:category text=\"" << testserver::xmlEscaped(p.genre) << "\"/>\n";
  for (int n = p.episodes; n >= 1; --n) {
    long size = 0;
    std::string media = mediaURL(base, p, n, index, size);
    // The newest episode is one interval old, so no date lies in the future. With 24 episodes at a
    // week each, episode 24 is 7 days old and episode 1 is 168; above 1000 episodes the interval
    // is a day, or 3200 would reach back some sixty years.
    std::time_t published =
        now - static_cast<std::time_t>(p.episodes - n + 1) * 86400 * (p.episodes > 1000 ? 1 : 7);
    // The media URL is escaped because its query holds "&". The description goes into CDATA as it
    // stands, which holds as long as no text contains "]]>". Minutes run from 20 to 59 and seconds
    // from 10 to 59, so neither needs padding: episode 24 gets 44:34.
    out << "  <item>\n    <title>" << n << ". " << testserver::xmlEscaped(capitalised(kTopics[n % 12]))
        << "</title>\n"
        << "    <guid isPermaLink=\"false\">" << p.slug << "-" << n << "</guid>\n"
        << "    <pubDate>" << rfc822(published) << "</pubDate>\n"
        << "    <description><![CDATA[" << description(p, n) << "]]></description>\n"
        << "    <itunes:duration>" << 20 + n % 40 << ":" << 10 + n % 50 << "</itunes:duration>\n"
        << "    <itunes:explicit>false</itunes:explicit>\n"
        << "    <enclosure url=\"" << testserver::xmlEscaped(media) << "\" length=\"" << size
        << "\" type=\"audio/wav\"/>\n"
        << "  </item>\n";
  }
  out << "</channel>\n</rss>\n";
}

// The Atom counterpart of writeRSS(), with the same countdown and media URLs but RFC 3339 dates
// and a fixed step of three days between entries.
void writeAtom(const std::filesystem::path& file, const std::string& base, const Podcast& p,
               std::size_t index) {
  std::ofstream out(file);
  std::time_t now = std::time(nullptr);
  out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<feed xmlns=\"http://www.w3.org/2005/Atom\">\n"
      << "  <title>" << testserver::xmlEscaped(p.name) << "</title>\n  <id>urn:tidewell-demo:" << p.slug
      << "</id>\n"
      << "  <updated>" << rfc3339(now) << "</updated>\n  <author><name>" << testserver::xmlEscaped(p.artist)
      << "</name></author>\n";
  for (int n = p.episodes; n >= 1; --n) {
    long size = 0;
    std::string media = mediaURL(base, p, n, index, size);
    std::time_t published = now - static_cast<std::time_t>(p.episodes - n + 1) * 86400 * 3;
    // Five and twelve share no factor, so twelve successive batches go through the twelve topics
    // without a repeat: batch 1 takes topic 5, batch 2 topic 10, batch 3 topic 3.
    out << "  <entry>\n    <title>Batch " << n << ": " << testserver::xmlEscaped(kTopics[(n * 5) % 12])
        << "</title>\n"
        << "    <id>urn:tidewell-demo:" << p.slug << ":" << n << "</id>\n"
        << "    <updated>" << rfc3339(published) << "</updated>\n"
        << "    <summary type=\"html\">" << testserver::xmlEscaped(description(p, n)) << "</summary>\n"
        << "    <link rel=\"enclosure\" type=\"audio/wav\" length=\"" << size << "\" href=\""
        << testserver::xmlEscaped(media) << "\"/>\n  </entry>\n";
  }
  out << "</feed>\n";
}

// One result of a search answer. The feed path must match the file name that main() gives the
// feed, extension included. The base URL and slug go in without escaping and so must hold no
// quotes or backslashes.
std::string record(const std::string& base, const Podcast& p, std::size_t index) {
  std::string id = std::to_string(1000000 + index * 7);
  std::string feed = base + "/feeds/" + p.slug + (p.atom ? ".atom" : ".xml");
  return "{\"wrapperType\":\"track\",\"kind\":\"podcast\",\"collectionId\":" + id + ",\"trackId\":" + id +
         ",\"artistName\":\"" + jsonEscape(p.artist) + "\",\"collectionName\":\"" + jsonEscape(p.name) +
         "\",\"trackName\":\"" + jsonEscape(p.name) + "\",\"collectionViewUrl\":null,\"feedUrl\":\"" + feed +
         "\",\"artworkUrl100\":\"" + base + "/art/" + p.slug +
         ".jpg\",\"releaseDate\":\"2026-12-01T08:00:00Z\"," +
         "\"collectionExplicitness\":\"notExplicit\",\"trackCount\":" + std::to_string(p.episodes) +
         ",\"country\":\"USA\",\"primaryGenreName\":\"" + jsonEscape(p.genre) + "\",\"genres\":[\"" +
         jsonEscape(p.genre) + "\",\"Podcasts\"]}";
}

// Splits at whatever is not an ASCII letter and lower-cases the words. The space added at the end
// closes the last word, which would otherwise be lost: "Pim Varga" gives just "varga", as "pim" is
// too short.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text + " ") {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      word += static_cast<char>(c | 0x20);
    } else {
      if (word.size() >= 4) out.push_back(word);
      word.clear();
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s BASE_URL DIR\n", argv[0]);
    return 2;
  }
  std::string base = argv[1];
  std::filesystem::path dir = argv[2];
  std::error_code ec;
  std::filesystem::create_directories(dir / "feeds", ec);
  std::filesystem::create_directories(dir / "search", ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  // The set holds a podcast once per term however many of its words share the prefix, and gives
  // the results in table order.
  std::map<std::string, std::set<std::size_t>> matches;  // search term -> podcasts
  for (std::size_t i = 0; i < kPodcasts.size(); ++i) {
    const auto& p = kPodcasts[i];
    if (p.atom)
      writeAtom(dir / "feeds" / (p.slug + ".atom"), base, p, i);
    else
      writeRSS(dir / "feeds" / (p.slug + ".xml"), base, p, i);
    // The added "podcast" makes that word and its prefixes from "podc" on find the whole table. A
    // word gives its prefixes of four letters and more: "harbour" yields harb, harbo, harbou and
    // harbour.
    for (const auto& word : words(p.name + " " + p.artist + " " + p.genre + " podcast"))
      for (std::size_t n = 4; n <= word.size(); ++n)
        matches[word.substr(0, n)].insert(i);
  }
  // Terms consist of lower-case letters alone, so they serve as file names unchanged, and the test
  // server finds them by lower-casing what the client typed.
  for (const auto& [term, podcasts] : matches) {
    std::ofstream out(dir / "search" / (term + ".json"));
    out << "{\"resultCount\":" << podcasts.size() << ",\"results\":[";
    bool first = true;
    for (auto i : podcasts) {
      out << (first ? "" : ",") << record(base, kPodcasts[i], i);
      first = false;
    }
    out << "]}\n";
  }
  std::printf("catalog: %zu podcasts, %zu search terms in %s\n", kPodcasts.size(), matches.size(),
              dir.c_str());
  return 0;
}
