/*
 * Tests of the jsonx library through its public functions only. Parsing accepts exactly JSON's
 * grammar, refuses trailing data and too-deep nesting, keeps number text as written and turns lone
 * surrogate escapes into U+FFFD. Marshal writes compact, sorted, unescaped JSON, and the reading
 * helpers accept only decimal texts. Two tests run work on their own pthreads: one on a 512 KiB
 * stack to show deep trees use no stack per level, and one that frees values from a single arena
 * on two threads at once.
 */
#include "jsonx/jsonx.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace orv::jsonx {
namespace {

// Whitespace after the value (space, newline, tab, CR) is accepted; a second value, an empty input
// or a blank input is not.
TEST(Parse, TrailingData) {
  auto r = Parse("{\"a\":1} {\"b\":2}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unexpected data after the JSON value");
  EXPECT_TRUE(Parse("{\"a\":1}  \n\t\r\n").ok());
  EXPECT_FALSE(Parse("").ok());
  EXPECT_FALSE(Parse("   ").ok());
  EXPECT_FALSE(Parse("{\"a\":}").ok());
  EXPECT_FALSE(Parse("[1,]").ok());
}

// A valid document of the other kind is refused with a kind-specific message, not a syntax error.
TEST(Parse, KindChecks) {
  EXPECT_EQ(ParseObject("[1]").error().message(), "not a JSON object");
  EXPECT_EQ(ParseArray("{}").error().message(), "not a JSON array");
  EXPECT_TRUE(ParseObject("{}").ok());
}

// Each number keeps its text, so 1.50 keeps its zero, 1e3 its exponent, -0 its sign and the
// 30-digit integer every digit; the keys are already sorted, so the output matches the input byte
// for byte.
TEST(Parse, NumbersKeepTheirText) {
  const std::string in = R"({"a":1.50,"b":1e3,"c":123456789012345678901234567890,"d":-0})";
  auto v = Parse(in);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Marshal(*v), in);
}

// 200000 levels are refused and 500 accepted; with the 30000 levels parsed below, the limit lies
// between 30000 and 200000.
TEST(Parse, DeepNestingIsRefused) {
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  auto r = Parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exceeded max depth");
  std::string ok(500, '[');
  ok += std::string(500, ']');
  EXPECT_TRUE(Parse(ok).ok());
}

// Valid JSON was once refused and a whole request line became "invalid request": numbers
// beyond double range, about 1,000 levels of nesting, a lone surrogate escape.
TEST(Parse, ValidJsonThatWasRefused) {
  // A 1 followed by 308 zeros is 1e308 written out; it still fits a double, which the Float check
  // below relies on.
  const std::string digits309 = "1" + std::string(308, '0');
  struct {
    std::string in, want;  // want: Marshal of the result
  } cases[] = {
      {"1e309", "1e309"},
      {"-1E+400", "-1E+400"},
      {"1e-400", "1e-400"},
      {digits309, digits309},
      {"[" + digits309 + ".5e99999]", "[" + digits309 + ".5e99999]"},
      {R"("\ud800")", "\"\ufffd\""},  // Marshal writes U+FFFD itself as it is
      {R"("\udc00x")", "\"\ufffdx\""},
      {R"("a\ud800\u0041")", "\"a\ufffdA\""},
      {R"("\ud800\ud83d\ude00")", "\"\ufffd\U0001F600\""},
      {R"("\ud83d\ude00")", "\"\U0001F600\""},
      {R"("\ud800\n")", "\"\ufffd\\n\""},
      {R"({"k":"\udbff"})", "{\"k\":\"\ufffd\"}"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    ASSERT_TRUE(v.ok()) << c.in << ": " << v.error().message();
    EXPECT_EQ(Marshal(*v), c.want) << c.in;
  }
  // The replacement is in the parsed string itself, not only in Marshal's output.
  EXPECT_EQ(*Parse(R"("\ud800")")->as_string(), "\ufffd");
  // Out of range is for the reading rules to judge, not the parser.
  auto o = *ParseObject(R"({"big":1e309,"n":)" + digits309 + "}");
  // 1e309 overflows a double, so Int returns its default and Float has no value, while Str still
  // gives the text as written.
  EXPECT_EQ(Int(o, "big", 3), 3);
  EXPECT_FALSE(Float(o, "big").has_value());
  EXPECT_DOUBLE_EQ(*Float(o, "n"), 1e308);
  EXPECT_EQ(Str(o, "big"), "1e309");
}

// Each entry breaks one rule: stray commas, leading zeros, bare signs or points, partial literals,
// raw tab or newline in a string, bad or short escapes, mismatched brackets, single quotes.
TEST(Parse, InvalidJsonStaysInvalid) {
  const char* bad[] = {
      "[1,]",       "[,1]",
      "{\"a\":1,}", "{\"a\" 1}",
      "{1:2}",      "[1 2]",
      "01",         "-",
      "1.",         ".5",
      "+1",         "1e",
      "1e+",        "-01",
      "tru",        "nul",
      "falsey",     "\"abc",
      "\"a\\x\"",   "\"\\u12G4\"",
      "\"\\u12\"",  "\"a\tb\"",
      "\"a\nb\"",   "{\"a\":}",
      "{",          "[",
      "{\"a\"",     "nan",
      "Infinity",   "[\"a\":1]",
      "{\"a\":1]",  "[1}",
      "'a'",        "\"\\ud800\\u12\"",
  };
  for (const char* in : bad) EXPECT_FALSE(Parse(in).ok()) << in;
}

// Parsing, writing, copying, comparing and freeing a deep tree use no stack per level: all
// of it runs on a thread with a small stack.
TEST(Parse, DeepNestingUsesNoStack) {
  // Failures are reported by returning false; the result reaches the test thread through arg.ok.
  auto work = [] {
    for (int depth : {1000, 10000, 30000}) {
      std::string arrays(depth, '[');
      arrays += std::string(depth, ']');
      std::string mixed;
      // depth/2 repeats of {"a":[ give depth levels alternating objects and arrays, with a
      // lone-surrogate string at the bottom.
      for (int i = 0; i < depth / 2; ++i) mixed += "{\"a\":[";
      mixed += "\"\\ud800\"";
      for (int i = 0; i < depth / 2; ++i) mixed += "]}";
      for (const auto& in : {arrays, mixed}) {
        auto v = Parse(in);
        if (!v.ok()) return false;
        Value copy = Clone(*v);
        if (!Equal(*v, copy)) return false;
        std::string out = Marshal(copy);
        if (in == arrays && out != in) return false;
        auto back = Parse(out);
        if (!back.ok() || !Equal(*back, *v)) return false;
      }
    }
    return true;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 524288 bytes over 30000 levels is under 18 bytes per level, too little for a stack frame per
  // level.
  pthread_attr_setstacksize(&attr, 512 * 1024);
  struct Arg {
    decltype(work)* fn;
    bool ok = false;
  } arg{&work};
  pthread_t t;
  // The captureless lambda converts to the function pointer pthread_create takes; arg carries both
  // the work and its result.
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  auto* a = static_cast<Arg*>(p);
                  a->ok = (*a->fn)();
                  return nullptr;
                },
                &arg),
            0);
  // Joining first makes arg.ok final before it is read.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(arg.ok);
}

TEST(Marshal, NoHtmlEscapingSortedKeys) {
  // Keys given as z, a, m come out as a, m, z, and <, & and > are written as they are.
  auto o = ObjOf({{"z", "<a&b>"}, {"a", true}, {"m", Value(nullptr)}});
  EXPECT_EQ(Marshal(Value(o)), R"({"a":true,"m":null,"z":"<a&b>"})");
}

TEST(Marshal, EscapesAndInvalid) {
  EXPECT_EQ(Marshal(Value(std::string("a\"\\\n\x01", 5))), R"("a\"\\\n\u0001")");
  EXPECT_EQ(Marshal(Value(std::string("\xff"))), R"("\ufffd")");
  EXPECT_EQ(Marshal(Value(std::string("я"))), "\"я\"");
  // Infinity cannot be written, so the whole result is "{}".
  EXPECT_EQ(Marshal(Value(1.0 / 0.0)), "{}");
  EXPECT_EQ(Marshal(Value(ArrOf({1, 2.5, "x"}))), R"([1,2.5,"x"])");
  EXPECT_EQ(Marshal(Value(Strings({}))), "[]");
  // A null Array becomes a null Value, written "null", unlike the empty array "[]" above.
  EXPECT_EQ(Marshal(Value(Array())), "null");
}

// scalarText and Text agree on scalars but give "" versus "null" for null and "" versus compact
// JSON for objects; doubles never use an exponent, so 1e21 has 22 digits.
TEST(Text, Forms) {
  struct Case {
    Value v;
    std::string scalar, text;
  } cases[] = {
      {Value(), "", "null"},
      {Value("s"), "s", "s"},
      {Value(Number{"1.50"}), "1.50", "1.50"},
      {Value(42), "42", "42"},
      {Value(0.1), "0.1", "0.1"},
      {Value(8500.0), "8500", "8500"},
      {Value(1e21), "1000000000000000000000", "1000000000000000000000"},
      {Value(1e-7), "0.0000001", "0.0000001"},
      {Value(false), "false", "false"},
      {Value(ObjOf({{"a", 1}})), "", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scalarText(c.v), c.scalar);
    EXPECT_EQ(Text(c.v), c.text);
  }
}

// Int truncates toward zero (7.9 to 7, -7.9 to -7) and trims " 42 "; Bool ignores case in "TRUE"
// but rejects "yes", the number 1 and " true"; null gives the default.
TEST(Reads, IntFloatBool) {
  auto o = *ParseObject(
      R"({"a":7.9,"b":-7.9,"c":" 42 ","d":"inf","e":"TRUE","f":"yes","g":1,"h":" true","n":null,
          "big":"1e400","s":"x"})");
  EXPECT_EQ(Int(o, "a", 0), 7);
  EXPECT_EQ(Int(o, "b", 0), -7);
  EXPECT_EQ(Int(o, "c", 0), 42);
  EXPECT_EQ(Int(o, "d", 5), 5);
  EXPECT_EQ(Int(o, "big", 5), 5);
  EXPECT_EQ(Int(o, "missing", 3), 3);
  EXPECT_EQ(Int(nullptr, "a", 3), 3);
  EXPECT_TRUE(Bool(o, "e", false));
  EXPECT_FALSE(Bool(o, "f", false));
  EXPECT_TRUE(Bool(o, "f", true));
  EXPECT_FALSE(Bool(o, "g", false));
  EXPECT_FALSE(Bool(o, "h", false));
  EXPECT_TRUE(Bool(o, "n", true));
  EXPECT_EQ(Str(o, "a"), "7.9");
  EXPECT_EQ(Str(o, "n"), "");
  EXPECT_FALSE(Float(o, "s").has_value());
  EXPECT_DOUBLE_EQ(*Float(o, "a"), 7.9);
}

// A string once read as a number in any form strtod knows: "0x10" as an index became 16 and
// "0x600" as the MTU 1536. Only decimal texts are numbers; blanks are Unicode blanks.
TEST(Reads, NumberTextsAreDecimalOnly) {
  // Strings are trimmed of Unicode blanks, then must be a sign, digits with an optional point and
  // an optional exponent; 1e-400 underflows to 0 but 1e400 is refused. A Number is read as it
  // stands.
  struct {
    Value v;
    std::optional<double> want;
  } cases[] = {
      {Value("0x10"), std::nullopt},
      {Value("0x600"), std::nullopt},
      {Value("0X1p4"), std::nullopt},
      {Value("inf"), std::nullopt},
      {Value("-Infinity"), std::nullopt},
      {Value("nan"), std::nullopt},
      {Value("NaN"), std::nullopt},
      {Value("1e400"), std::nullopt},
      {Value(""), std::nullopt},
      {Value("."), std::nullopt},
      {Value("1e"), std::nullopt},
      {Value("1 2"), std::nullopt},
      {Value("1_000"), std::nullopt},
      {Value("16"), 16},
      {Value("+16"), 16},
      {Value("-1.5e2"), -150},
      {Value(".5"), 0.5},
      {Value("5."), 5},
      {Value("1e-400"), 0},
      {Value(" 42 "), 42},
      {Value("\t42\n"), 42},
      {Value("\u00a042\u3000"), 42},          // no-break and ideographic spaces
      {Value("\u200b42"), std::nullopt},      // zero-width space is no blank
      {Value(Number{"0x10"}), std::nullopt},  // a number text is never trimmed or widened
      {Value(Number{" 1"}), std::nullopt},
      {Value(Number{"1e309"}), std::nullopt},
      {Value(Number{"-0.25"}), -0.25},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number(c.v), c.want) << Marshal(c.v);
  }
  auto o = *ParseObject(R"({"index":"0x10","mtu":"0x600","n":"\u00a07\u00a0"})");
  EXPECT_EQ(Int(o, "index", 0), 0);
  EXPECT_FALSE(Float(o, "mtu").has_value());
  EXPECT_EQ(Int(o, "n", 0), 7);
}

TEST(Objects, ChildHasCloneShare) {
  auto o = *ParseObject(R"({"k":"str","n":null,"arr":[1]})");
  // Child replaces the string at "k" with a new object inside o, so writing through c shows in o.
  auto c = Child(o, "k");
  (*c)["x"] = 1;
  EXPECT_EQ(Marshal(Value(o)), R"({"arr":[1],"k":{"x":1},"n":null})");
  // A member whose value is null still counts for Has.
  EXPECT_TRUE(Has(o, "n"));
  EXPECT_FALSE(Has(o, "zz"));
  EXPECT_FALSE(Has(nullptr, "n"));
  EXPECT_EQ(GetObj(nullptr, "k"), nullptr);
  // StrAt gives a number element's text and "" for an index past the end.
  EXPECT_EQ(StrAt(GetArr(o, "arr"), 0), "1");
  EXPECT_EQ(StrAt(GetArr(o, "arr"), 5), "");

  // CloneObj copies nested containers, so edits through copy leave o as it was; Equal compares
  // content, so a fresh clone equals o and the edited copy does not.
  auto copy = CloneObj(o);
  (*GetObj(copy, "k"))["x"] = 2;
  GetArr(copy, "arr")->push_back(2);
  EXPECT_EQ(Marshal(Value(o)), R"({"arr":[1],"k":{"x":1},"n":null})");
  EXPECT_TRUE(Equal(Value(o), Value(CloneObj(o))));
  EXPECT_FALSE(Equal(Value(o), Value(copy)));
}

// A parsed document's parts live in one arena: every part must stay usable on its own after
// the rest is gone, grown, moved out or copied, and parts dropped on several threads at once.
TEST(Objects, PartsOutliveTheirDocument) {
  // Declared outside the block so they outlive doc and its arena's other containers.
  Object kept;
  Array list;
  Map moved;
  List elems;
  {
    auto doc = ParseObject(
        R"({"b":{"k":"a value longer than fifteen bytes","n":1.50},"a":[1,"two",{"x":null}],)"
        R"("c":{"z":1,"y":2,"z":3}})");
    ASSERT_TRUE(doc.ok());
    kept = GetObj(*doc, "b");
    list = GetArr(*doc, "a");
    // Moving out of a parsed Map puts its members on the heap; "c" repeats "z", so two members
    // remain.
    moved = std::move(*GetObj(*doc, "c"));
    elems = *list;  // a copy
    // Growing after the parse, with enough members to move the block.
    for (int i = 0; i < 64; ++i) (*kept)["m" + std::to_string(i)] = std::string(40, 'v');
    list->push_back(Value(ObjOf({{"late", true}})));
  }
  EXPECT_EQ(Str(kept, "k"), "a value longer than fifteen bytes");
  EXPECT_EQ(Str(kept, "n"), "1.50");
  EXPECT_EQ(kept->size(), 66u);
  EXPECT_EQ(Marshal(Value(list)), R"([1,"two",{"x":null},{"late":true}])");
  EXPECT_EQ(moved.size(), 2u);
  EXPECT_EQ(scalarText(moved.at("z")), "3");  // a repeated key keeps its last value
  EXPECT_EQ(elems.size(), 3u);
  // Once kept and list are released, elems must still read from its own heap copy.
  kept.reset();
  list.reset();
  EXPECT_EQ(scalarText(elems[1]), "two");

  // 2000 objects, each with a long id string and a nested object and array, all parsed into one
  // arena.
  std::string body = "[";
  for (int i = 0; i < 2000; ++i) {
    body += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(i) +
            R"(-a-string-that-needs-the-heap","o":{"p":[1,2,3]}})";
  }
  body += "]";
  for (int round = 0; round < 20; ++round) {
    auto arr = ParseArray(body);
    ASSERT_TRUE(arr.ok());
    // After the array is dropped, the two halves' Values are the only owners, so the arena's last
    // container may die on either thread; 20 rounds repeat the race.
    std::vector<Value> a((*arr)->begin(), (*arr)->begin() + 1000);
    std::vector<Value> b((*arr)->begin() + 1000, (*arr)->end());
    arr->reset();
    auto drop = [](void* p) -> void* {
      auto* v = static_cast<std::vector<Value>*>(p);
      for (auto& e : *v) (*Obj(e))["touched"] = true;
      v->clear();
      return nullptr;
    };
    pthread_t t1, t2;
    ASSERT_EQ(pthread_create(&t1, nullptr, drop, &a), 0);
    ASSERT_EQ(pthread_create(&t2, nullptr, drop, &b), 0);
    pthread_join(t1, nullptr);
    pthread_join(t2, nullptr);
  }
}

}  // namespace
}  // namespace orv::jsonx
