/*
 * Keeps a per-index quarantine map and picks nodes by latency. MarkBad sets a deadline of now plus
 * kQuarantine for an index, and MarkGood and Reset clear it. Next walks forward from the current
 * index past indices still in quarantine; all of these lock mu and read the injected clock.
 * PickBest and IsRussianNode don't touch ranker state: PickBest prefers the fastest node that
 * IsRussianNode rejects. IsRussianNode accepts a name containing the escaped emoji pair or a
 * pattern match with no letter touching either end.
 */
#include "ranker/ranker.h"

#include <re2/re2.h>

namespace orv::ranker {

namespace {

const re2::RE2& russianPattern() {
  static const re2::RE2 re("(?i)(РФ|Росси[яи]|Russia)");
  return re;
}

bool isLetter(std::string_view ch) {
  static const re2::RE2 letter("\\pL");
  return re2::RE2::FullMatch(re2::StringPiece(ch.data(), ch.size()), letter);
}

// Length of the valid UTF-8 sequence starting at s[0], 0 when it is not one.
size_t utf8Len(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  // Lead byte gives the length: below 0x80 is 1, 0xc2–0xdf is 2, 0xe0–0xef is 3, and 0xf0–0xf4 is
  // 4; 0x80–0xc1 and 0xf5 and above give 0.
  size_t len = c < 0x80 ? 1 : c >= 0xf5 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (len == 0 || len > s.size()) return 0;
  uint32_t cp = len == 1 ? c : c & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms (e0 80 80 decodes to 0, below 0x800), values past U+10FFFF, and
  // surrogates.
  if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

Ranker::Ranker(Clock clock)
    : now(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::unique_ptr<Ranker> New() { return std::make_unique<Ranker>(); }

void Ranker::MarkBad(int i) {
  std::lock_guard lock(mu);
  until[i] = now() + kQuarantine;
}

void Ranker::MarkGood(int i) {
  std::lock_guard lock(mu);
  until.erase(i);
}

void Ranker::Reset() {
  std::lock_guard lock(mu);
  until = {};
}

bool Ranker::quarantinedLocked(int i, TimePoint t) const {
  auto it = until.find(i);
  // A passed deadline no longer quarantines, but its entry stays until MarkGood or Reset.
  return it != until.end() && it->second > t;
}

bool Ranker::IsQuarantined(int i) {
  std::lock_guard lock(mu);
  return quarantinedLocked(i, now());
}

int Ranker::Next(int current, int n) {
  std::lock_guard lock(mu);
  if (n < 2) return -1;
  TimePoint t = now();
  for (int step = 1; step <= n; ++step) {
    // E.g. current 1 and n 3 try 2, then 0, then skip 1; the result is -1 if 2 and 0 are both
    // quarantined.
    int cand = (current + step) % n;
    if (cand == current) continue;
    if (!quarantinedLocked(cand, t)) return cand;
  }
  return -1;
}

int PickBest(const std::vector<int>& latencies, const std::vector<std::string>& names) {
  int best = -1, bestRu = -1;
  for (size_t i = 0; i < latencies.size(); ++i) {
    int ms = latencies[i];
    if (ms <= 0 || ms == kNoAnswer) continue;
    const std::string name = i < names.size() ? names[i] : std::string();
    int& group = IsRussianNode(name) ? bestRu : best;
    // Each group keeps its lowest latency, the earlier index winning ties, and the non-Russian
    // group wins, e.g. 50 ms Russian versus 80 ms other returns the 80 ms node.
    if (group < 0 || ms < latencies[static_cast<size_t>(group)]) group = static_cast<int>(i);
  }
  return best >= 0 ? best : bestRu;
}

bool letterBefore(std::string_view s, size_t pos) {
  if (pos == 0 || pos > s.size()) return false;
  // The last character before pos: its lead byte lies at most four bytes back.
  for (size_t back = 1; back <= 4 && back <= pos; ++back) {
    unsigned char c = static_cast<unsigned char>(s[pos - back]);
    // Continuation bytes are skipped; the first lead byte found must start a sequence ending
    // exactly at pos.
    if ((c & 0xc0) == 0x80) continue;
    std::string_view ch = s.substr(pos - back, back);
    return utf8Len(ch) == back && isLetter(ch);
  }
  return false;
}

bool letterAfter(std::string_view s, size_t pos) {
  if (pos >= s.size()) return false;
  size_t len = utf8Len(s.substr(pos));
  return len != 0 && isLetter(s.substr(pos, len));
}

bool IsRussianNode(std::string_view name) {
  if (name.empty()) return false;
  if (name.find("\U0001F1F7\U0001F1FA") != std::string_view::npos) return true;
  const re2::RE2& re = russianPattern();
  size_t pos = 0;
  re2::StringPiece text(name.data(), name.size());
  re2::StringPiece m;
  // Scans matches left to right. "Prussia" matches case-insensitively but is rejected, since a
  // letter precedes the match.
  while (pos <= name.size() && re.Match(text, pos, name.size(), re2::RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - name.data());
    size_t end = start + m.size();
    if (!letterBefore(name, start) && !letterAfter(name, end)) return true;
    // Steps one byte past an empty match so the scan always advances.
    pos = end > start ? end : end + 1;
  }
  return false;
}

}  // namespace orv::ranker
