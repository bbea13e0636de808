/*
 * Checks the JSON layer beneath the xray config code: text is read into a value, keys are folded
 * and renamed, and the value is written back in one canonical form. Most cases go through the
 * reader and then the encoder, so an expected string pins both at once. Folding decides which
 * spellings count as the same key, and the guard and canonicalize tests build on that rule. The
 * rest covers input limits and the quoting of text meant for log lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/config/xray/json.h"
#include "core/config/xray/keys.h"

namespace config::xray {
namespace {

// A read failure is reported here and yields a null value, so a table loop carries on with its
// remaining cases instead of crashing on an empty result.
Json parse(std::string_view text) {
  auto r = xrayJSONReadValue(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? r->value : Json();
}

// Keys sort by byte, so "B" comes before "_", then "a", and "é" is last. Numbers pass through a
// double: 6.5536e4 prints as 65536, and 123456789012345678 comes back as 123456789012345680
// because a double holds about 17 significant digits. Plain digits last up to 1e20; 1e21 switches
// to an exponent.
TEST(XrayJSONTest, WritesCompactByteOrderedJSONWithWholeNumbersAsIntegers) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"b":1,"a":2,"B":3,"é":4,"_":5})", R"({"B":3,"_":5,"a":2,"b":1,"é":4})"},
      {"[65536, 65536.0, 6.5536e4, -0.5, 1e21, 1e-7, 123456789012345678]",
       "[65536,65536,65536,-0.5,1e+21,1e-7,123456789012345680]"},
      {"{ \"x\" : [ true , false , null , \"\" ] }", R"({"x":[true,false,null,""]})"},
      {R"({"s":"a\"b\\c\n\u0001\u2028/"})", R"({"s":"a\"b\\c\n\u0001\u2028/"})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},  // a repeated key keeps its last value
      {"[0.1, 100000000000000000000, 1.5e300]", "[0.1,100000000000000000000,1.5e+300]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xrayJSONEncode(parse(c.in)), c.out) << c.in;
  }
}

TEST(XrayJSONTest, ReaderIsPermissiveOnTextAndStrictOnShape) {
  // Invalid UTF-8 and lone surrogates read as U+FFFD, the way the engine's loader reads them.
  EXPECT_EQ(xrayJSONEncode(parse("\"a\xff\xc3z\"")), "\"a\xEF\xBF\xBD\xEF\xBF\xBDz\"");
  EXPECT_EQ(xrayJSONEncode(parse(R"("\ud800x\ud83d\ude00")")), "\"\xEF\xBF\xBDx\xF0\x9F\x98\x80\"");
  // The reader stops after the first value.
  auto r = xrayJSONReadValue("  {\"a\":1} trailing");
  ASSERT_TRUE(r);
  // The end offset counts from the start of the text: two leading spaces plus the seven bytes of
  // {"a":1} make 9.
  EXPECT_EQ(r->end, 9u);

  // 1e400 is well-formed but too large for a double, so it is refused and not turned into
  // infinity.
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "1e400", "-", "\"\x01\"", "{'a':1}", "nul",
                          "[1 2]", "\"\\x\""}) {
    EXPECT_FALSE(xrayJSONReadValue(bad)) << bad;
  }
}

TEST(XrayJSONTest, InputIsBoundedInDepthAndSize) {
  // Exactly kMaxJSONDepth nested arrays still parse; the extra pair of brackets below is the first
  // depth to fail.
  std::string deep(kMaxJSONDepth, '[');
  deep += std::string(kMaxJSONDepth, ']');
  EXPECT_TRUE(xrayJSONReadValue(deep));
  std::string deeper = "[" + deep + "]";
  auto r = xrayJSONReadValue(deeper);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("nested deeper than 256"), std::string::npos);
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(xrayJSONReadValue(std::string(1'000'000, '[')));

  // The two quotes put this text two bytes over kMaxConfigBytes.
  std::string big = "\"" + std::string(kMaxConfigBytes, 'a') + "\"";
  auto b = xrayJSONReadValue(big);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().text().find("exceeds the limit"), std::string::npos);
}

// Control characters, invalid bytes and the invisible right-to-left override are escaped, while
// printable non-ASCII such as "é" stays readable.
TEST(XrayJSONTest, QuoteEscapesWhatCouldBreakALogLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\r\t\x01\x7f", R"("line\nbreak\r\t\x01\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"rtl\u202eevil", R"("rtl\u202eevil")"},
      {"caf\u00e9 \u4e2d", "\"caf\u00e9 \u4e2d\""},
  };
  for (const auto& c : cases) EXPECT_EQ(xrayQuote(c.in), c.out) << c.in;
  // xraySafeText uses the same escapes but adds no outer quotes and leaves an inner quote alone.
  EXPECT_EQ(xraySafeText("a\nb\"c"), R"(a\nb"c)");
}

// An orbit is the set of characters that are case variants of each other. Mapping each to its
// smallest member gives equal keys for equal spellings: k, K and the Kelvin sign all become K.
TEST(XrayFoldKeyTest, FoldsToTheSmallestRuneOfTheOrbit) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"k", "K"},
      {"K", "K"},
      {"\u212a", "K"},  // Kelvin sign
      {"streamSettings", "STREAMSETTINGS"},
      {"\u017f", "S"},       // long s folds with s and S
      {"\u03c3", "\u03a3"},  // sigma, final sigma and capital sigma
      {"\u03c2", "\u03a3"},
      {"\u00b5", "\u00b5"},  // micro sign is the smallest of its orbit with mu
      {"\u03bc", "\u00b5"},
      {"\u1e9e", "\u00df"},  // capital sharp s folds to sharp s
      {"a\xff", "A\xEF\xBF\xBD"},
      {"123-_", "123-_"},
  };
  for (const auto& c : cases) EXPECT_EQ(xrayJSONFoldKey(c.in), c.out) << c.in;
}

// By byte order alone "mark" would come third, after "MARK" and "Mark"; the exact spelling is
// moved to the front. "marks" folds differently and is left out.
TEST(XrayGuardKeysTest, ExactSpellingFirstThenByteOrder) {
  Json obj = parse(R"({"mark":1,"MARK":2,"Mark":3,"mar\u212a":4,"marks":5,"tag":6})");
  std::vector<std::string> want{"mark", "MARK", "Mark", "mar\u212a"};
  EXPECT_EQ(xrayGuardKeys(obj, "mark"), want);
  Json noExact = parse(R"({"TAG":2,"Tag":3})");
  EXPECT_EQ(xrayGuardKeys(noExact, "tag"), (std::vector<std::string>{"TAG", "Tag"}));
  EXPECT_TRUE(xrayGuardKeys(Json::array(), "tag").empty());
}

// Keys under hosts, headers and attrs are user data and keep their case, so "Tag" survives there.
// An unknown key keeps its own name, yet the "Tag" inside it is still renamed.
TEST(XrayCanonicalizeKeysTest, RenamesOntoDocumentedSpellingExceptUserData) {
  Json root = parse(R"({
    "OutBounds":[{"STREAMSETTINGS":{"wsSettings":{"HEADERS":{"Host":"v"}}},"Tag":"a"}],
    "outBounds":[{"tag":"lost"}],
    "DNS":{"Hosts":{"Example.COM":"1.2.3.4","Tag":"t"}},
    "routing":{"rules":[{"Attrs":{"Tag":"GET"}}]},
    "unknownKey":{"Tag":"stays"}
  })");
  std::vector<std::string> renames;
  xrayCanonicalizeKeys(root, renames);
  EXPECT_EQ(xrayJSONEncode(root),
            R"({"dns":{"hosts":{"Example.COM":"1.2.3.4","Tag":"t"}},)"
            R"("outbounds":[{"streamSettings":{"wsSettings":{"headers":{"Host":"v"}}},"tag":"a"}],)"
            R"("routing":{"rules":[{"attrs":{"Tag":"GET"}}]},"unknownKey":{"tag":"stays"}})");
  // The first spelling in byte order moves; the later one loses to it.
  ASSERT_GE(renames.size(), 2u);
  // Top-level keys are visited in byte order, which puts DNS ahead of OutBounds.
  EXPECT_EQ(renames[0], "DNS->dns");
  EXPECT_EQ(renames[1], "OutBounds->outbounds");
}

}  // namespace
}  // namespace config::xray
