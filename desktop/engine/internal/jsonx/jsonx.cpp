/*
 * Parses JSON text into a tree of Value, writes such trees back out as compact JSON, and offers
 * lenient accessors for reading fields. Parse drives RapidJSON's SAX reader into Builder. Builder
 * grows the tree with an explicit stack of open containers and keeps every number as its source
 * text. Objects and arrays are held by shared pointer, so copying a Value shares its containers;
 * Clone and CloneObj make deep copies. Nesting is capped at kMaxDepth when reading and slightly
 * above it when writing.
 */
#include "jsonx/jsonx.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace orv::jsonx {
namespace {

// Nesting cap for containers. Builder refuses to open one more once this many are open, and
// WriteValue fails past kMaxDepth + 8 levels.
constexpr size_t kMaxDepth = 1000;

// Builds a tree from RapidJSON's SAX events with an explicit stack (no recursion).
class Builder {
 public:
  bool Null() { return Put(Value(nullptr)); }
  bool Bool(bool b) { return Put(Value(b)); }
  // With kParseNumbersAsStringsFlag every number goes to RawNumber instead, so these typed
  // callbacks return false; a false return aborts the parse.
  bool Int(int) { return false; }  // numbers always arrive as text
  bool Uint(unsigned) { return false; }
  bool Int64(int64_t) { return false; }
  bool Uint64(uint64_t) { return false; }
  bool Double(double) { return false; }
  // Keeping the raw text means a number written back is byte-for-byte what was read, so 1.50 stays
  // 1.50 rather than becoming 1.5.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return Put(Value(Number{std::string(s, n)}));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Put(Value(std::string(s, n))); }
  bool StartObject() {
    // The comma expression sets deep_ and returns false. The flag lets Parse report the depth
    // limit instead of RapidJSON's generic termination error.
    if (stack_.size() >= kMaxDepth) return deep_ = true, false;
    // The new container is first put into its parent and only then pushed as a frame. Because
    // Object is a shared pointer, later Puts into the frame fill the same map the parent already
    // holds.
    auto o = MakeObj();
    if (!Put(Value(o))) return false;
    stack_.push_back(Frame{o, nullptr, {}});
    return true;
  }
  // The key waits in the top frame until the next Put stores the value under it.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    stack_.back().key.assign(s, n);
    return true;
  }
  // RapidJSON balances start and end events, so the stack is never empty here.
  bool EndObject(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }
  bool StartArray() {
    if (stack_.size() >= kMaxDepth) return deep_ = true, false;
    auto a = MakeArr();
    if (!Put(Value(a))) return false;
    stack_.push_back(Frame{nullptr, a, {}});
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    stack_.pop_back();
    return true;
  }

  Value root;
  bool deep_ = false;

 private:
  // Exactly one of obj and arr is non-null. key matters only for object frames.
  struct Frame {
    Object obj;
    Array arr;
    std::string key;
  };
  bool Put(Value v) {
    // An empty stack means a top-level value, which becomes the result.
    if (stack_.empty()) {
      root = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.arr) {
      f.arr->push_back(std::move(v));
    } else {
      (*f.obj)[f.key] = std::move(v);  // a repeated key keeps the last value
    }
    return true;
  }
  std::vector<Frame> stack_;
};

// JSON's four whitespace characters, the only bytes allowed after the value.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void WriteString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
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
      // 0x7f >> len keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
      // 0x07 for four.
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
    // Only one byte is consumed on failure, so the bytes after it are tried again as fresh
    // sequences.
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

// Storage indices: 0 null, 1 bool, 2 Number, 3 int64, 4 double, 5 string, 6 Array, 7 Object. A
// false return leaves partial output, which Marshal throws away.
bool WriteValue(std::string& out, const Value& v, int depth) {
  if (depth > static_cast<int>(kMaxDepth) + 8) return false;
  const auto& st = v.storage();
  switch (st.index()) {
    case 0:
      out += "null";
      return true;
    case 1:
      out += std::get<bool>(st) ? "true" : "false";
      return true;
    case 2: {
      const auto& t = std::get<Number>(st).text;
      // Empty Number text would not be valid JSON, and neither would a non-finite double below.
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
    case 6: {
      const auto& a = std::get<Array>(st);
      out.push_back('[');
      bool first = true;
      for (const auto& e : *a) {
        if (!first) out.push_back(',');
        first = false;
        if (!WriteValue(out, e, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case 7: {
      const auto& o = std::get<Object>(st);
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : *o) {
        if (!first) out.push_back(',');
        first = false;
        WriteString(out, k);
        out.push_back(':');
        if (!WriteValue(out, e, depth + 1)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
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
  // An overflow from strtod surfaces as infinity, caught just above. An underflow also sets ERANGE
  // but has |d| <= 1, so "1e-400" yields a tiny value or 0 and is accepted.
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

// Containers are compared by content rather than by pointer. Scalars compare by variant
// alternative and value, so Number "1.0" differs from Number "1" and from an int64 1.
bool Equal(const Value& a, const Value& b) {
  const auto& x = a.storage();
  const auto& y = b.storage();
  if (x.index() != y.index()) return false;
  if (auto* p = std::get_if<Array>(&x)) {
    const auto& q = std::get<Array>(y);
    if ((*p)->size() != q->size()) return false;
    for (size_t i = 0; i < q->size(); ++i) {
      if (!Equal((**p)[i], (*q)[i])) return false;
    }
    return true;
  }
  if (auto* p = std::get_if<Object>(&x)) {
    const auto& q = std::get<Object>(y);
    if ((*p)->size() != q->size()) return false;
    for (const auto& [k, v] : **p) {
      auto it = q->find(k);
      if (it == q->end() || !Equal(v, it->second)) return false;
    }
    return true;
  }
  return x == y;
}

Result<Value> Parse(std::string_view text) {
  Builder b;
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(text.data(), text.size());
  // Iterative parsing avoids recursion on deep input. Stop-when-done ends the parse after the
  // first value, so what follows it is checked below.
  rapidjson::ParseResult r =
      reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag |
                   rapidjson::kParseIterativeFlag>(ms, b);
  if (r.IsError()) {
    if (b.deep_) return Error("exceeded max depth");
    if (r.Code() == rapidjson::kParseErrorDocumentEmpty)
      return Error("unexpected end of JSON input");
    return Error(fmt::format("invalid JSON at offset {}: {}", r.Offset(),
                             rapidjson::GetParseError_En(r.Code())));
  }
  // Tell is the offset where the reader stopped: "{} x" fails, while "{} \n" passes.
  for (size_t i = ms.Tell(); i < text.size(); ++i) {
    if (!IsSpace(text[i])) return Error("unexpected data after the JSON value");
  }
  return std::move(b.root);
}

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
  // On any write failure the caller still gets well-formed JSON: an empty object.
  if (!WriteValue(out, v, 0)) return "{}";
  return out;
}

std::string FormatDouble(double d) {
  // -0.0 also compares equal to 0 and comes out as "0".
  if (d == 0) return "0";
  // Shortest round-trip digits, then laid out without an exponent.
  std::string s = fmt::format("{}", d);
  auto pos = s.find_first_of("eE");
  if (pos == std::string::npos) return s;
  bool neg = s[0] == '-';
  std::string mant = s.substr(neg ? 1 : 0, pos - (neg ? 1 : 0));
  // atoi accepts the exponent's sign. For 1e21, fmt gives "1e+21": mant "1", exp 21, point 22, so
  // the result is "1" followed by 21 zeros.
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
  // 1.5e-7 gives digits "15" and point 1-7 = -6, so the result is "0." followed by six zeros and
  // then "15", which is 0.00000015.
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
      // Null, arrays and objects have no scalar text and yield "".
      return "";
  }
}

// Unlike Str, null reads as "null" and containers as their marshaled JSON.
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
      // Numeric strings count as numbers after trimming, so " 42 " gives 42. "inf", "nan" and hex
      // are refused by IsDecimal.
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

// Missing or non-numeric values give def. Others truncate toward zero ("-2.7" gives -2) and clamp
// at ±2^63, because casting a double out of that range is undefined.
int64_t Int(const Object& o, std::string_view key, int64_t def) {
  auto d = number(Get(o, key));
  if (!d) return def;
  double t = std::trunc(*d);
  if (t >= 9.2233720368547758e18) return INT64_MAX;
  if (t <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(t);
}

std::optional<double> Float(const Object& o, std::string_view key) { return number(Get(o, key)); }

// A string matches case-insensitively, so "TRUE" reads true. "1", "yes" and numbers fall back to
// def.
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

// o must be non-null because it is dereferenced without a check. A non-object value already under
// key is replaced by a new empty object, which the caller can then fill in place.
Object Child(const Object& o, std::string_view key) {
  auto it = o->find(key);
  if (it != o->end()) {
    if (auto c = Obj(it->second)) return c;
  }
  auto c = MakeObj();
  (*o)[std::string(key)] = Value(c);
  return c;
}

// A key present with a null value still counts.
bool Has(const Object& o, std::string_view key) { return o && o->find(key) != o->end(); }

// Arrays and objects get fresh containers at every level, so changes to the copy never reach the
// original. Scalars are returned as they are.
Value Clone(const Value& v) {
  if (auto a = Arr(v)) {
    auto c = MakeArr();
    c->reserve(a->size());
    for (const auto& e : *a) c->push_back(Clone(e));
    return Value(c);
  }
  if (auto o = Obj(v)) return Value(CloneObj(o));
  return v;
}

Object CloneObj(const Object& o) {
  if (!o) return nullptr;
  auto c = MakeObj();
  for (const auto& [k, e] : *o) (*c)[k] = Clone(e);
  return c;
}

}  // namespace orv::jsonx
