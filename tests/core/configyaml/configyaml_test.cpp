/*
 * Pins down the path from YAML text to typed values. ParseConfigYAML turns text into a tree of
 * ConfigNode, MapToAny copies a map node into a struct through a list of fields, and TypeParser
 * picks a sub-parser by the node's $type key and falls back to a default one. The tests chain
 * these steps with short inline documents. Error texts are compared word for word in several
 * places, so rewording a message in the parsers breaks them.
 */
#include <gtest/gtest.h>

#include "core/configyaml/config_node.h"
#include "core/configyaml/map_to_any.h"
#include "core/configyaml/type_parser.h"

namespace configyaml {
namespace {

TEST(ParseConfigYAMLTest, ScalarTypingFollowsTheCoreSchema) {
  auto doc = ParseConfigYAML(R"(
a: 12
b: "12"
c: 0x1f
d: 1.5e3
e: true
f: True
g: ~
h: yes
i: -7
j: .inf
k: 08
l:
m: [1, "two", {x: y}]
)");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(*doc->find("a")->asInt(), 12);
  EXPECT_EQ(*doc->find("b")->asText(), "12");  // quoted: always text
  // Hex is read as 1 * 16 + 15 = 31.
  EXPECT_EQ(*doc->find("c")->asInt(), 31);
  EXPECT_EQ(*doc->find("d")->asFloat(), 1500.0);
  EXPECT_TRUE(*doc->find("e")->asBool());
  EXPECT_TRUE(*doc->find("f")->asBool());
  EXPECT_TRUE(doc->find("g")->isNone());
  EXPECT_EQ(*doc->find("h")->asText(), "yes");  // YAML 1.1 booleans are text in 1.2
  EXPECT_EQ(*doc->find("i")->asInt(), -7);
  EXPECT_TRUE(std::isinf(*doc->find("j")->asFloat()));
  // A leading zero does not mean octal here: 08 is decimal 8.
  EXPECT_EQ(*doc->find("k")->asInt(), 8);
  EXPECT_TRUE(doc->find("l")->isNone());
  const auto* m = doc->find("m")->asList();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ(*(*m)[2].find("x")->asText(), "y");
  // Keys keep the order they were written in.
  EXPECT_EQ(doc->asMap()->front().first, "a");
  EXPECT_EQ(toJson(*ParseConfigYAML("{z: 1, a: [true, null]}")), R"({"z":1,"a":[true,null]})");
}

TEST(ParseConfigYAMLTest, JsonAndBadInput) {
  // JSON flow syntax goes through the same YAML parser, and $type is an ordinary key at this
  // level.
  auto json = ParseConfigYAML(R"({"transport": {"$type": "tcpudp"}})");
  ASSERT_TRUE(json);
  EXPECT_EQ(*json->find("transport")->find("$type")->asText(), "tcpudp");
  EXPECT_FALSE(ParseConfigYAML("a: [1, 2"));
  EXPECT_FALSE(ParseConfigYAML("a: 1\na: 2"));  // duplicate keys
  // An alias bomb is refused instead of expanding without bound.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each new anchor lists the previous one ten times. a holds 10 scalars, b 100, and j, the tenth,
  // would hold 10^10, though the text itself stays under 1 KB. So a limit on text length alone
  // would not catch it.
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c, ++prev) {
    bomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + "]\n";
  }
  // 5 MiB of one plain scalar is well-formed YAML, so its size is what gets it refused.
  EXPECT_FALSE(ParseConfigYAML(std::string(5u << 20, 'a')));  // oversized text
  auto r = ParseConfigYAML(bomb);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "yaml: document too large");
}

TEST(MapToAnyTest, DropsDollarKeysAndRefusesUnknownOnes) {
  struct Rec {
    std::string cipher;
    std::uint16_t port = 0;
  } rec;
  // The fields write through pointers into rec, so rec must outlive them. The same list serves the
  // later calls too.
  auto fields =
      std::vector<Field>{textField("cipher", &rec.cipher), uint16Field("server_port", &rec.port)};
  ASSERT_TRUE(MapToAny(*ParseConfigYAML("{$comment: hi, cipher: aes, server_port: 443}"), fields));
  EXPECT_EQ(rec.cipher, "aes");
  EXPECT_EQ(rec.port, 443);

  auto unknown = MapToAny(*ParseConfigYAML("{cipher: aes, secret: hunter2}"), fields);
  ASSERT_FALSE(unknown);
  // The message quotes the unknown key but not its value, hunter2.
  EXPECT_EQ(unknown.error().text(), R"(error decoding YAML: unknown field "secret")");
  auto wrong = MapToAny(*ParseConfigYAML("{cipher: 12345}"), fields);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text().find("12345"), std::string::npos);  // names the key, not the value
  // 70000 does not fit in 16 bits, whose limit is 65535, and is refused rather than cut down to
  // 4464.
  EXPECT_FALSE(MapToAny(*ParseConfigYAML("{server_port: 70000}"), fields));
}

// A parser of texts: "$type: upper" upper-cases "value", "$type: broken" fails, plain text passes.
std::shared_ptr<TypeParser<std::string>> textParser() {
  // This callback takes nodes that select no sub-parser: a plain scalar is returned and a list
  // such as [1] fails.
  auto p = TypeParser<std::string>::make(
      "Text", [](const util::Context&, const ConfigNode& n) -> util::Result<std::string> {
        if (const auto* t = n.asText()) return *t;
        return util::fail("parser not specified");
      });
  p->RegisterSubParser("upper",
                       [](const util::Context&, const ConfigNode& n) -> util::Result<std::string> {
                         EXPECT_EQ(n.find("$type"), nullptr);  // the type key is not passed on
                         std::string v = n.find("value") ? *n.find("value")->asText() : "";
                         for (auto& c : v) c = static_cast<char>(std::toupper(c));
                         return v;
                       });
  p->RegisterSubParser("broken",
                       [](const util::Context&, const ConfigNode&) -> util::Result<std::string> {
                         return util::fail("bad body");
                       });
  return p;
}

TEST(TypeParserTest, DispatchAndFirstSupported) {
  auto p = textParser();
  auto ctx = util::Context::background();
  struct Case {
    std::string yaml;
    std::string want;  // value, or "!" + error text
  };
  // The error texts show the nesting: each level wraps the one inside it. An unknown type ends in
  // "unsupported operation", which first-supported skips, while "bad body" carries no such mark
  // and ends the search.
  for (
      const auto& c : std::vector<Case>{
          {"plain", "plain"},
          {"{$type: upper, value: abc}", "ABC"},
          {"{$type: 7}", R"(!parser name must be a string, found "int")"},
          {"{$type: nope}",
           R"(!parser "nope" for type Text is not available: unsupported operation)"},
          {"{$type: broken}", R"(!parser "broken" failed: bad body)"},
          {"[1]", "!parser not specified"},
          // Unknown types fall through; the first supported option wins.
          {"{$type: first-supported, options: [{$type: nope}, {$type: upper, value: x}, y]}", "X"},
          // A known type with a bad body stops the search even when a later option is fine.
          {"{$type: first-supported, options: [{$type: broken}, ok]}",
           R"(!parser "first-supported" failed: parser "broken" failed: bad body)"},
          {"{$type: first-supported, options: []}",
           R"(!parser "first-supported" failed: empty list of options)"},
          {"{$type: first-supported, options: [{$type: a}, {$type: b}]}",
           R"(!parser "first-supported" failed: no supported option found: unsupported operation)"},
          {"{$type: first-supported, extra: 1}",
           R"(!parser "first-supported" failed: invalid config format: error decoding YAML: unknown field "extra")"},
      }) {
    auto node = ParseConfigYAML(c.yaml);
    ASSERT_TRUE(node) << c.yaml;
    auto r = p->Parse(ctx, *node);
    // The ! is put back before comparing, so one string holds both the kind of outcome and its
    // text. No expected value may itself start with !.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ("!" + r.error().text(), c.want) << c.yaml;
    } else {
      ASSERT_TRUE(r) << c.yaml << ": " << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
  // All options unsupported stays "unsupported", so an outer list skips it too.
  auto nested = p->Parse(ctx, *ParseConfigYAML("{$type: first-supported, options: [{$type: "
                                               "first-supported, options: [{$type: z}]}, w]}"));
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested, "w");
  // A ready value in place of a node is taken as it is.
  EXPECT_EQ(*p->Parse(ctx, ConfigNode::object(std::string("ready"))), "ready");
}

}  // namespace
}  // namespace configyaml
