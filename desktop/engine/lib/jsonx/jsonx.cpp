#include "jsonx/jsonx.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/text.h"

namespace orv::jsonx {

// Friend of Value: what the tree's own walkers change in place.
struct Reaper {
  static Value::Storage& Of(Value& v) { return v.v_; }

  // Frees a container whose last owner v is without recursing into its children: the
  // outermost release on a thread drains a work list that the inner ones only append to.
  static void Release(Value& v) {
    auto& st = v.v_;
    if (st.index() < 6) return;  // a scalar
    std::shared_ptr<void> c;
    if (auto* a = std::get_if<Array>(&st); a != nullptr && a->use_count() == 1) {
      c = std::move(*a);
    } else if (auto* o = std::get_if<Object>(&st); o != nullptr && o->use_count() == 1) {
      c = std::move(*o);
    } else {
      return;
    }
    if (pending != nullptr) {
      pending->push_back(std::move(c));
      return;
    }
    std::vector<std::shared_ptr<void>> work;
    pending = &work;
    c.reset();
    while (!work.empty()) {
      std::shared_ptr<void> next = std::move(work.back());
      work.pop_back();
      next.reset();
    }
    pending = nullptr;
  }

  static thread_local std::vector<std::shared_ptr<void>>* pending;
};

thread_local std::vector<std::shared_ptr<void>>* Reaper::pending = nullptr;

namespace {

// Deeper documents are refused; everything below walks with heap stacks, so the bound is
// about memory, not the thread's stack.
constexpr size_t kMaxDepth = 100000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void PutUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// A parsed document's memory: chunks carved in order and given back all at once, when the
// last container that came from it is freed (each container's control block holds a
// reference). Once the parse is over it is sealed: what a container allocates later, when it
// grows, comes from the heap, so changing parts of one document from several threads needs
// no lock here.
class Arena final : public std::pmr::memory_resource {
 public:
  explicit Arena(size_t first) : next_size_(std::max<size_t>(first, 256)) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena() override {
    while (chunks_ != nullptr) {
      Chunk* c = chunks_;
      chunks_ = c->next;
      ::operator delete(c);
    }
  }

  void Seal() { sealed_ = true; }
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 private:
  struct Chunk {
    Chunk* next;
    size_t size;
    char* data() { return reinterpret_cast<char*>(this + 1); }
  };
  static_assert(sizeof(Chunk) % alignof(std::max_align_t) == 0);

  void* do_allocate(size_t n, size_t align) override {
    if (sealed_ || align > alignof(std::max_align_t)) {
      return ::operator new(n, std::align_val_t(align));
    }
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (chunks_ == nullptr || at + n > chunks_->size) {
      size_t size = std::max(next_size_, n);
      auto* c = static_cast<Chunk*>(::operator new(sizeof(Chunk) + size));
      c->next = chunks_;
      c->size = size;
      chunks_ = c;
      next_size_ = size * 2;
      at = 0;
    }
    used_ = at + n;
    return chunks_->data() + at;
  }

  void do_deallocate(void* p, size_t n, size_t align) override {
    for (Chunk* c = chunks_; c != nullptr; c = c->next) {
      if (p >= c->data() && p < c->data() + c->size) return;  // freed with the arena
    }
    ::operator delete(p, std::align_val_t(align));
  }

  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override {
    return this == &o;
  }

  std::atomic<size_t> refs_{1};
  bool sealed_ = false;
  Chunk* chunks_ = nullptr;
  size_t used_ = 0;
  size_t next_size_;
};

// The allocator of a parsed container's control block. Each block holds one reference to
// the arena, taken when it is carved and given back when it is freed; copies of the allocator
// take none, so making and freeing a container costs one atomic step each.
template <class T>
struct ArenaAlloc {
  using value_type = T;
  Arena* arena;
  explicit ArenaAlloc(Arena* a) : arena(a) {}
  template <class U>
  ArenaAlloc(const ArenaAlloc<U>& o) : arena(o.arena) {}  // NOLINT
  T* allocate(size_t n) {
    void* p = arena->allocate(n * sizeof(T), alignof(T));
    arena->Ref();
    return static_cast<T*>(p);
  }
  // Carved before the arena was sealed, so the memory goes back with the arena.
  void deallocate(T*, size_t) { arena->Unref(); }
  template <class U>
  bool operator==(const ArenaAlloc<U>& o) const {
    return arena == o.arena;
  }
};

// A JSON reader straight into the tree. Containers are collected on two scratch stacks
// (members, elements) and moved into place, exactly sized, when they close. Numbers keep
// their text whatever their magnitude; a lone surrogate escape reads as U+FFFD; bytes that
// are not valid UTF-8 pass through (Marshal writes them as U+FFFD).
class Reader {
 public:
  explicit Reader(std::string_view in)
      : p_(in.data()), b_(in.data()), e_(in.data() + in.size()), arena_(new Arena(in.size() * 6)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    // Whatever a failed parse left on the scratch stacks goes before the arena's last reference.
    members_.clear();
    elems_.clear();
    arena_->Unref();
  }

  Result<Value> Run() {
    Ws();
    if (p_ == e_) return Error("unexpected end of JSON input");
    Value root;
    if (!Document(root)) {
      if (deep_) return Error("exceeded max depth");
      if (p_ >= e_) return Error("unexpected end of JSON input");
      return Error(fmt::format("invalid JSON at offset {}: {}", p_ - b_, what_));
    }
    Ws();
    if (p_ != e_) return Error("unexpected data after the JSON value");
    arena_->Seal();
    return root;
  }

 private:
  static constexpr size_t kRoot = SIZE_MAX;
  struct Frame {
    bool object;
    bool first;    // nothing read inside yet
    size_t start;  // first scratch entry of this container
    size_t slot;   // where it goes: the parent's scratch entry, or kRoot
  };

  bool Fail(const char* what) {
    what_ = what;
    return false;
  }
  void Ws() {
    while (p_ < e_ && IsSpace(*p_)) ++p_;
  }
  bool Lit(std::string_view word) {
    if (static_cast<size_t>(e_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      // Point at the first byte that differs.
      while (p_ < e_ && !word.empty() && *p_ == word.front()) ++p_, word.remove_prefix(1);
      return Fail("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  bool Number(Value& out) {
    const char* s = p_;
    if (p_ < e_ && *p_ == '-') ++p_;
    if (p_ < e_ && *p_ == '0') {
      ++p_;
    } else if (p_ < e_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return Fail("invalid number");
    }
    if (p_ < e_ && *p_ == '.') {
      ++p_;
      if (p_ == e_ || *p_ < '0' || *p_ > '9') return Fail("missing digits after the decimal point");
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == e_ || *p_ < '0' || *p_ > '9') return Fail("missing digits in the exponent");
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    Reaper::Of(out).emplace<jsonx::Number>(
        jsonx::Number{std::string(s, static_cast<size_t>(p_ - s))});
    return true;
  }

  // Four hex digits after "\u"; -1 when they are not there.
  int32_t Hex4() {
    if (e_ - p_ < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = HexDigit(p_[i]);
      if (d < 0) return -1;
      v = (v << 4) | d;
    }
    p_ += 4;
    return v;
  }

  // p_ is on the opening quote.
  bool String(std::string& out) {
    ++p_;
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ < e_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == e_) return Fail("unterminated string");
      char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return Fail("control character in a string");
      ++p_;
      if (p_ == e_) return Fail("unterminated string");
      char esc = *p_++;
      switch (esc) {
        case '"':
        case '\\':
        case '/':
          out.push_back(esc);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          int32_t cp = Hex4();
          if (cp < 0) return Fail("invalid \\u escape");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            // A high surrogate counts only with a low one right after it.
            if (e_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              const char* save = p_;
              p_ += 2;
              int32_t lo = Hex4();
              if (lo >= 0xdc00 && lo <= 0xdfff) {
                PutUTF8(out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xd800) << 10) +
                                 (static_cast<uint32_t>(lo) - 0xdc00));
                break;
              }
              p_ = save;  // read again on its own
            }
            cp = 0xfffd;
          } else if (cp >= 0xdc00 && cp <= 0xdfff) {
            cp = 0xfffd;
          }
          PutUTF8(out, static_cast<uint32_t>(cp));
          break;
        }
        default:
          --p_;
          return Fail("invalid escape");
      }
    }
  }

  // One scalar read into out, or the start of a container (pushed on the stack, to be stored
  // in slot when it closes).
  bool Start(Value& out, size_t slot) {
    if (p_ == e_) return Fail("unexpected end of input");
    switch (*p_) {
      case '{':
      case '[':
        if (stack_.size() >= kMaxDepth) return deep_ = true, false;  // kMaxDepth levels pass
        stack_.push_back(
            Frame{*p_ == '{', true, *p_ == '{' ? members_.size() : elems_.size(), slot});
        ++p_;
        return true;
      case '"':
        return String(Reaper::Of(out).emplace<std::string>());
      case 't':
        if (!Lit("true")) return false;
        Reaper::Of(out) = true;
        return true;
      case 'f':
        if (!Lit("false")) return false;
        Reaper::Of(out) = false;
        return true;
      case 'n':
        if (!Lit("null")) return false;
        return true;  // the slot is null already
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return Number(out);
        return Fail("invalid value");
    }
  }

  // Closes the innermost container into its slot.
  void Close(Value& root) {
    Frame& f = stack_.back();
    Value v;
    if (f.object) {
      auto o = std::allocate_shared<Map>(ArenaAlloc<Map>(arena_), arena_);
      auto first = members_.begin() + static_cast<ptrdiff_t>(f.start);
      o->AdoptUnsorted(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
      members_.erase(first, members_.end());
      v = Value(std::move(o));
    } else {
      auto first = elems_.begin() + static_cast<ptrdiff_t>(f.start);
      auto a = std::allocate_shared<List>(ArenaAlloc<List>(arena_), std::make_move_iterator(first),
                                          std::make_move_iterator(elems_.end()), arena_);
      elems_.erase(first, elems_.end());
      v = Value(std::move(a));
    }
    const size_t slot = f.slot;
    stack_.pop_back();
    if (slot == kRoot) {
      root = std::move(v);
    } else if (stack_.back().object) {
      members_[slot].second = std::move(v);
    } else {
      elems_[slot] = std::move(v);
    }
  }

  // Reads a key and its colon into a new member of the innermost object; p_ is on the quote.
  bool Key() {
    if (p_ == e_ || *p_ != '"') return Fail("expected a string key");
    members_.emplace_back();
    if (!String(members_.back().first)) return false;
    Ws();
    if (p_ == e_ || *p_ != ':') return Fail("expected ':' after a key");
    ++p_;
    Ws();
    return true;
  }

  bool Document(Value& root) {
    if (!Start(root, kRoot)) return false;
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const char closer = f.object ? '}' : ']';
      Ws();
      bool close = false;
      if (f.first) {
        f.first = false;
        close = p_ < e_ && *p_ == closer;
      } else if (p_ == e_) {
        return Fail("unexpected end of input");
      } else if (*p_ == ',') {
        ++p_;
        Ws();
      } else if (*p_ == closer) {
        close = true;
      } else {
        return Fail(f.object ? "expected ',' or '}'" : "expected ',' or ']'");
      }
      if (close) {
        ++p_;
        Close(root);
        continue;
      }
      if (f.object) {
        if (!Key()) return false;
        if (!Start(members_.back().second, members_.size() - 1)) return false;
      } else {
        elems_.emplace_back();
        if (!Start(elems_.back(), elems_.size() - 1)) return false;
      }
    }
    return true;
  }

  const char* p_;
  const char* const b_;
  const char* const e_;
  const char* what_ = "";
  bool deep_ = false;
  Arena* arena_;
  std::vector<Frame> stack_;
  std::vector<Map::value_type> members_;
  std::vector<Value> elems_;
};

void WriteString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // A run that needs no escaping goes on in one piece.
    size_t plain = i;
    while (plain < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Multi-byte UTF-8: copy valid sequences, replace invalid bytes with U+FFFD.
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    bool valid = len != 0 && i + len <= s.size();
    uint32_t cp = 0;
    if (valid) {
      cp = c & (0x7f >> len);
      for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xc0) != 0x80) {
          valid = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3f);
      }
    }
    if (valid) {
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!valid) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {  // line separators break some script contexts
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// Writes a scalar; false when it cannot be written.
bool WriteScalar(std::string& out, const Value::Storage& st) {
  switch (st.index()) {
    case 0:
      out += "null";
      return true;
    case 1:
      out += std::get<bool>(st) ? "true" : "false";
      return true;
    case 2: {
      const auto& t = std::get<Number>(st).text;
      if (t.empty()) return false;
      out += t;
      return true;
    }
    case 3:
      out += std::to_string(std::get<int64_t>(st));
      return true;
    case 4: {
      double d = std::get<double>(st);
      if (!std::isfinite(d)) return false;
      out += FormatDouble(d);
      return true;
    }
    case 5:
      WriteString(out, std::get<std::string>(st));
      return true;
  }
  return false;
}

bool WriteValue(std::string& out, const Value& root) {
  struct Frame {
    const Map* obj;
    const List* arr;
    size_t next;
  };
  std::vector<Frame> stack;
  const Value* v = &root;
  while (v != nullptr) {
    const auto& st = v->storage();
    if (const auto* a = std::get_if<Array>(&st)) {
      out.push_back('[');
      stack.push_back(Frame{nullptr, a->get(), 0});
    } else if (const auto* o = std::get_if<Object>(&st)) {
      out.push_back('{');
      stack.push_back(Frame{o->get(), nullptr, 0});
    } else if (!WriteScalar(out, st)) {
      return false;
    }
    // A tree that holds itself never ends.
    if (stack.size() > kMaxDepth + 8) return false;
    v = nullptr;
    while (v == nullptr && !stack.empty()) {
      Frame& f = stack.back();
      if (f.arr != nullptr) {
        if (f.next < f.arr->size()) {
          if (f.next != 0) out.push_back(',');
          v = &(*f.arr)[f.next++];
          continue;
        }
        out.push_back(']');
      } else {
        if (f.next < f.obj->size()) {
          if (f.next != 0) out.push_back(',');
          const auto& kv = *(f.obj->begin() + static_cast<ptrdiff_t>(f.next++));
          WriteString(out, kv.first);
          out.push_back(':');
          v = &kv.second;
          continue;
        }
        out.push_back('}');
      }
      stack.pop_back();
    }
  }
  return true;
}

// A decimal number and nothing else: sign, digits with at most one point (at least one
// digit), an optional exponent. strtod alone would also take hex, "inf" and "nan".
bool IsDecimal(std::string_view s) {
  size_t i = 0, n = s.size();
  auto digits = [&] {
    size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mant = digits();
  if (i < n && s[i] == '.') {
    ++i;
    mant += digits();
  }
  if (mant == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

std::optional<double> ParseDouble(std::string_view text) {
  if (!IsDecimal(text)) return std::nullopt;
  const std::string s(text);
  errno = 0;
  double d = std::strtod(s.c_str(), nullptr);
  // Beyond the largest double is no value; below the smallest reads as zero.
  if (!std::isfinite(d)) return std::nullopt;
  if (errno == ERANGE && std::fabs(d) > 1) return std::nullopt;
  return d;
}

}  // namespace

Object MakeObj() { return std::make_shared<Map>(); }
Array MakeArr() { return std::make_shared<List>(); }

Object ObjOf(std::initializer_list<std::pair<const std::string, Value>> kv) {
  auto o = MakeObj();
  for (const auto& [k, v] : kv) (*o)[k] = v;
  return o;
}

Array ArrOf(std::initializer_list<Value> items) {
  auto a = MakeArr();
  a->assign(items.begin(), items.end());
  return a;
}

bool Equal(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    const auto& sx = x->storage();
    const auto& sy = y->storage();
    if (sx.index() != sy.index()) return false;
    if (const auto* p = std::get_if<Array>(&sx)) {
      const auto& q = std::get<Array>(sy);
      if ((*p)->size() != q->size()) return false;
      for (size_t i = 0; i < q->size(); ++i) work.emplace_back(&(**p)[i], &(*q)[i]);
    } else if (const auto* p = std::get_if<Object>(&sx)) {
      const auto& q = std::get<Object>(sy);
      if ((*p)->size() != q->size()) return false;
      // Both sorted with unique keys: equal objects line up member by member.
      for (auto i = (*p)->begin(), j = q->begin(); i != (*p)->end(); ++i, ++j) {
        if (i->first != j->first) return false;
        work.emplace_back(&i->second, &j->second);
      }
    } else if (!(sx == sy)) {
      return false;
    }
  }
  return true;
}

Result<Value> Parse(std::string_view text) { return Reader(text).Run(); }

Result<Object> ParseObject(std::string_view text) {
  auto v = Parse(text);
  if (!v.ok()) return v.error();
  auto o = Obj(*v);
  if (!o) return Error("not a JSON object");
  return o;
}

Result<Array> ParseArray(std::string_view text) {
  auto v = Parse(text);
  if (!v.ok()) return v.error();
  auto a = Arr(*v);
  if (!a) return Error("not a JSON array");
  return a;
}

std::string Marshal(const Value& v) {
  std::string out;
  if (!WriteValue(out, v)) return "{}";
  return out;
}

std::string FormatDouble(double d) {
  if (d == 0) return "0";
  // Shortest round-trip digits, then laid out without an exponent.
  std::string s = fmt::format("{}", d);
  auto pos = s.find_first_of("eE");
  if (pos == std::string::npos) return s;
  bool neg = s[0] == '-';
  std::string mant = s.substr(neg ? 1 : 0, pos - (neg ? 1 : 0));
  int exp = std::atoi(s.c_str() + pos + 1);
  std::string digits;
  int point = 0;  // digits before the decimal point in mant
  auto dot = mant.find('.');
  if (dot == std::string::npos) {
    digits = mant;
    point = static_cast<int>(mant.size());
  } else {
    digits = mant.substr(0, dot) + mant.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." +
          digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + out : out;
}

std::string scalarText(const Value& v) {
  const auto& st = v.storage();
  switch (st.index()) {
    case 1:
      return std::get<bool>(st) ? "true" : "false";
    case 2:
      return std::get<Number>(st).text;
    case 3:
      return std::to_string(std::get<int64_t>(st));
    case 4:
      return FormatDouble(std::get<double>(st));
    case 5:
      return std::get<std::string>(st);
    default:
      return "";
  }
}

std::string Text(const Value& v) {
  if (v.is_null()) return "null";
  if (v.is_object() || v.is_array()) return Marshal(v);
  return scalarText(v);
}

std::optional<double> number(const Value& v) {
  const auto& st = v.storage();
  switch (st.index()) {
    case 2:
      return ParseDouble(std::get<Number>(st).text);
    case 3:
      return static_cast<double>(std::get<int64_t>(st));
    case 4: {
      double d = std::get<double>(st);
      if (!std::isfinite(d)) return std::nullopt;
      return d;
    }
    case 5:
      return ParseDouble(TrimSpace(std::get<std::string>(st)));
    default:
      return std::nullopt;
  }
}

Value Get(const Object& o, std::string_view key) {
  if (!o) return Value();
  auto it = o->find(key);
  if (it == o->end()) return Value();
  return it->second;
}

int64_t Int(const Object& o, std::string_view key, int64_t def) {
  auto d = number(Get(o, key));
  if (!d) return def;
  double t = std::trunc(*d);
  if (t >= 9.2233720368547758e18) return INT64_MAX;
  if (t <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(t);
}

std::optional<double> Float(const Object& o, std::string_view key) { return number(Get(o, key)); }

bool Bool(const Object& o, std::string_view key, bool def) {
  Value v = Get(o, key);
  if (auto* b = v.as_bool()) return *b;
  if (auto* s = v.as_string()) {
    std::string l = *s;
    std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
    if (l == "true") return true;
    if (l == "false") return false;
  }
  return def;
}

std::string Str(const Object& o, std::string_view key) { return scalarText(Get(o, key)); }

std::string StrAt(const Array& a, size_t index) {
  if (!a || index >= a->size()) return "";
  return scalarText((*a)[index]);
}

Array Strings(const std::vector<std::string>& items) {
  auto a = MakeArr();
  for (const auto& s : items) a->push_back(Value(s));
  return a;
}

Object Obj(const Value& v) {
  if (auto* p = std::get_if<Object>(&v.storage())) return *p;
  return nullptr;
}

Array Arr(const Value& v) {
  if (auto* p = std::get_if<Array>(&v.storage())) return *p;
  return nullptr;
}

Object GetObj(const Object& o, std::string_view key) { return Obj(Get(o, key)); }
Array GetArr(const Object& o, std::string_view key) { return Arr(Get(o, key)); }

Object Child(const Object& o, std::string_view key) {
  auto it = o->find(key);
  if (it != o->end()) {
    if (auto c = Obj(it->second)) return c;
  }
  auto c = MakeObj();
  (*o)[std::string(key)] = Value(c);
  return c;
}

bool Has(const Object& o, std::string_view key) { return o && o->find(key) != o->end(); }

static_assert(std::is_same_v<std::variant_alternative_t<6, Value::Storage>, Array> &&
              std::is_same_v<std::variant_alternative_t<7, Value::Storage>, Object>);

Map::~Map() {
  for (auto& kv : m_) Reaper::Release(kv.second);
}

List::~List() {
  for (auto& e : *this) Reaper::Release(e);
}

Map::iterator Map::lower(std::string_view key) {
  return std::lower_bound(m_.begin(), m_.end(), key,
                          [](const value_type& kv, std::string_view k) { return kv.first < k; });
}

Map::iterator Map::find(std::string_view key) {
  auto it = lower(key);
  return it != m_.end() && it->first == key ? it : m_.end();
}

Map::const_iterator Map::find(std::string_view key) const {
  return const_cast<Map*>(this)->find(key);
}

Value& Map::at(std::string_view key) {
  auto it = find(key);
  if (it == m_.end()) throw std::out_of_range("jsonx::Map::at");
  return it->second;
}

const Value& Map::at(std::string_view key) const { return const_cast<Map*>(this)->at(key); }

size_t Map::erase(std::string_view key) {
  auto it = find(key);
  if (it == m_.end()) return 0;
  m_.erase(it);
  return 1;
}

void Map::SortUnique() {
  Block& members = m_;
  auto less = [](const value_type& x, const value_type& y) { return x.first < y.first; };
  bool sorted = true;
  for (size_t i = 1; i < members.size() && sorted; ++i) {
    sorted = members[i - 1].first < members[i].first;
  }
  if (!sorted) {
    std::stable_sort(members.begin(), members.end(), less);
    // A repeated key keeps its last value.
    size_t w = 0;
    for (size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
      if (w != i) members[w] = std::move(members[i]);
      ++w;
    }
    members.erase(members.begin() + static_cast<ptrdiff_t>(w), members.end());
  }
}

Value Clone(const Value& v) {
  // The copy's containers come from one arena, sized by a first walk over the original.
  constexpr size_t kBlock = 96;  // a container's control block, rounded up
  size_t bytes = 0;
  std::vector<const Value*> seen{&v};
  while (!seen.empty()) {
    const auto& st = seen.back()->storage();
    seen.pop_back();
    if (const auto* a = std::get_if<Array>(&st)) {
      bytes += kBlock + (*a)->size() * sizeof(Value);
      for (const auto& e : **a) {
        if (e.is_array() || e.is_object()) seen.push_back(&e);
      }
    } else if (const auto* o = std::get_if<Object>(&st)) {
      bytes += kBlock + (*o)->size() * sizeof(Map::value_type);
      for (const auto& kv : **o) {
        if (kv.second.is_array() || kv.second.is_object()) seen.push_back(&kv.second);
      }
    }
  }
  if (bytes == 0) return v;
  auto* arena = new Arena(bytes);
  // Copy each container shallowly, then deepen its children in turn.
  Value root = v;
  std::vector<Value*> work{&root};
  while (!work.empty()) {
    Value* d = work.back();
    work.pop_back();
    auto& st = Reaper::Of(*d);
    if (auto* a = std::get_if<Array>(&st)) {
      auto copy =
          std::allocate_shared<List>(ArenaAlloc<List>(arena), (*a)->begin(), (*a)->end(), arena);
      *a = copy;
      for (auto& e : *copy) {
        if (e.is_array() || e.is_object()) work.push_back(&e);
      }
    } else if (auto* o = std::get_if<Object>(&st)) {
      auto copy = std::allocate_shared<Map>(ArenaAlloc<Map>(arena), arena);
      copy->AdoptUnsorted((*o)->begin(), (*o)->end());
      *o = copy;
      for (auto& kv : *copy) {
        if (kv.second.is_array() || kv.second.is_object()) work.push_back(&kv.second);
      }
    }
  }
  arena->Seal();
  arena->Unref();
  return root;
}

Object CloneObj(const Object& o) {
  if (!o) return nullptr;
  return Obj(Clone(Value(o)));
}

}  // namespace orv::jsonx
