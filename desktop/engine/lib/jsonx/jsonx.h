// Generic JSON trees: parsing keeps every number as its exact text, Marshal writes compact
// JSON with sorted keys and no HTML escaping. Parsing, writing, copying, comparing and freeing
// walk the tree without recursion, so nesting depth costs heap, not stack. Objects and arrays are
// shared by reference (copying a Value shares the container, as a map does in Go); Clone makes an
// independent copy. No state is kept; a tree must not be changed by one thread while another reads
// it. A parsed document lives in one arena of its own: its containers and their member blocks
// are carved from it, and it is freed with the last container that came from it.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace orv::jsonx {

class Value;
class Map;
class List;
// A present object or array, or nullptr for "none".
using Object = std::shared_ptr<Map>;
using Array = std::shared_ptr<List>;

// A number literal as it stood in the input.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

class Value {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, Number, int64_t, double, std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}                     // NOLINT
  Value(bool b) : v_(b) {}                                   // NOLINT
  Value(int i) : v_(static_cast<int64_t>(i)) {}              // NOLINT
  Value(int64_t i) : v_(i) {}                                // NOLINT
  Value(uint16_t i) : v_(static_cast<int64_t>(i)) {}         // NOLINT
  Value(double d) : v_(d) {}                                 // NOLINT
  Value(Number n) : v_(std::move(n)) {}                      // NOLINT
  Value(std::string s) : v_(std::move(s)) {}                 // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}          // NOLINT
  Value(const char* s) : v_(std::string(s)) {}               // NOLINT
  Value(Array a) { a ? v_ = std::move(a) : v_ = nullptr; }   // NOLINT
  Value(Object o) { o ? v_ = std::move(o) : v_ = nullptr; }  // NOLINT

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_number() const {
    return std::holds_alternative<Number>(v_) || std::holds_alternative<int64_t>(v_) ||
           std::holds_alternative<double>(v_);
  }
  bool is_object() const { return std::holds_alternative<Object>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }

  // Pointers into the value: only on a value that outlives them (never on a temporary such
  // as the result of Get).
  const bool* as_bool() const& { return std::get_if<bool>(&v_); }
  const std::string* as_string() const& { return std::get_if<std::string>(&v_); }
  const Number* as_number_text() const& { return std::get_if<Number>(&v_); }
  const bool* as_bool() const&& = delete;
  const std::string* as_string() const&& = delete;
  const Number* as_number_text() const&& = delete;

  const Storage& storage() const { return v_; }

 private:
  friend struct Reaper;
  Storage v_;
};

// An object's members, kept sorted by key in one block (a std::map's interface, without a
// node per member). Inserting may move members: references into a Map last only until the
// next insertion into it. Copies and moved-to Maps keep their members on the heap, so they
// never depend on the document they came from.
class Map {
 public:
  using key_type = std::string;
  using mapped_type = Value;
  using value_type = std::pair<std::string, Value>;
  using Block = std::pmr::vector<value_type>;
  using iterator = Block::iterator;
  using const_iterator = Block::const_iterator;

  Map() = default;
  explicit Map(std::pmr::memory_resource* r) : m_(r) {}
  Map(const Map& o) : m_(o.m_, std::pmr::new_delete_resource()) {}
  Map(Map&& o) : m_(std::move(o.m_), std::pmr::new_delete_resource()) {}
  Map& operator=(const Map&) = default;
  Map& operator=(Map&&) = default;
  ~Map();

  iterator begin() { return m_.begin(); }
  iterator end() { return m_.end(); }
  const_iterator begin() const { return m_.begin(); }
  const_iterator end() const { return m_.end(); }
  size_t size() const { return m_.size(); }
  bool empty() const { return m_.empty(); }
  void clear() { m_.clear(); }
  void reserve(size_t n) { m_.reserve(n); }

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  bool contains(std::string_view key) const { return find(key) != end(); }
  Value& operator[](std::string_view key) { return try_emplace(key).first->second; }
  Value& at(std::string_view key);
  const Value& at(std::string_view key) const;
  template <class... A>
  std::pair<iterator, bool> try_emplace(std::string_view key, A&&... args);
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& v) {
    return try_emplace(std::string_view(key), std::forward<V>(v));
  }
  std::pair<iterator, bool> insert(value_type kv) {
    return try_emplace(kv.first, std::move(kv.second));
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& v) {
    auto r = try_emplace(key);
    r.first->second = std::forward<V>(v);
    return r;
  }
  size_t erase(std::string_view key);
  iterator erase(const_iterator it) { return m_.erase(it); }

  // Takes members in any order, repeated keys included (the last one wins); for the parser.
  template <class It>
  void AdoptUnsorted(It first, It last);

 private:
  void SortUnique();
  iterator lower(std::string_view key);
  Block m_;
};

// An array's elements (heap-held like Map's when copied or moved to).
class List : public std::pmr::vector<Value> {
 public:
  using Base = std::pmr::vector<Value>;
  using Base::Base;
  List() = default;
  List(const List& o) : Base(o, std::pmr::new_delete_resource()) {}
  List(List&& o) : Base(std::move(o), std::pmr::new_delete_resource()) {}
  List& operator=(const List&) = default;
  List& operator=(List&&) = default;
  ~List();
  // For code that keeps plain vectors of values (the elements are shared, as copies of a
  // Value are).
  operator std::vector<Value>() const { return std::vector<Value>(begin(), end()); }  // NOLINT
};

template <class It>
void Map::AdoptUnsorted(It first, It last) {
  m_.assign(first, last);
  SortUnique();
}

template <class... A>
std::pair<Map::iterator, bool> Map::try_emplace(std::string_view key, A&&... args) {
  auto it = lower(key);
  if (it != m_.end() && it->first == key) return {it, false};
  it = m_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                  std::forward_as_tuple(std::forward<A>(args)...));
  return {it, true};
}

// Structural equality (objects and arrays compared by content).
bool Equal(const Value& a, const Value& b);

Object MakeObj();
Array MakeArr();
// An object from key/value pairs.
Object ObjOf(std::initializer_list<std::pair<const std::string, Value>> kv);
Array ArrOf(std::initializer_list<Value> items);

Result<Value> Parse(std::string_view text);
Result<Object> ParseObject(std::string_view text);
Result<Array> ParseArray(std::string_view text);

// Compact JSON, sorted keys, no HTML escaping; "{}" when the value cannot be written.
std::string Marshal(const Value& v);
// Text of any value; scalarText: text of a scalar, "" for null, objects and arrays.
std::string Text(const Value& v);
std::string scalarText(const Value& v);
// Shortest decimal form without exponent (0.1, 8500).
std::string FormatDouble(double d);

std::optional<double> number(const Value& v);
int64_t Int(const Object& o, std::string_view key, int64_t def);
std::optional<double> Float(const Object& o, std::string_view key);
bool Bool(const Object& o, std::string_view key, bool def);
std::string Str(const Object& o, std::string_view key);
std::string StrAt(const Array& a, size_t index);
Array Strings(const std::vector<std::string>& items);

Object Obj(const Value& v);
Array Arr(const Value& v);
Object GetObj(const Object& o, std::string_view key);
Array GetArr(const Object& o, std::string_view key);
// The member as an object, made (replacing a non-object) when it is not one.
Object Child(const Object& o, std::string_view key);
bool Has(const Object& o, std::string_view key);
// The member, or null when absent.
Value Get(const Object& o, std::string_view key);

Value Clone(const Value& v);
Object CloneObj(const Object& o);

}  // namespace orv::jsonx
