/*
 * Checks how a policy document becomes a policy record and how the store puts that record in
 * force. Decoding has two levels of strictness: loosely typed keys fall back to unset on a bad
 * value, while strictly typed keys make the whole document fail. The store replaces its record
 * only after a successful decode, so a refused document or unreadable file leaves the earlier
 * policy working. The remaining tests cover size and nesting bounds, error texts that must not
 * leak values, and the logging of bad tolerances.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "core/config/reconnect/policy.h"
#include "core/config/reconnect/policy_rules.h"
#include "temp_dir.h"

namespace config::reconnect {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Joins the hosts with a bar, so one string comparison checks content, order and count. An empty
// list gives an empty string.
std::string hosts(const reconnectPolicy& p) {
  std::string out;
  for (const auto& h : p.notifyHosts) out += (out.empty() ? "" : "|") + h;
  return out;
}

// One document, the field to read from the decoded record and the text expected there. Turning
// each field into text lets a single table cover strings, flags and numbers.
struct LooseCase {
  std::string doc;
  std::function<std::string(const reconnectPolicy&)> field;
  std::string want;
};

TEST(ReconnectPolicyTest, LooselyTypedKeys) {
  auto up = [](const reconnectPolicy& p) { return p.clientUp; };
  auto ld = [](const reconnectPolicy& p) { return p.clientLd; };
  auto sn = [](const reconnectPolicy& p) { return p.clientSn; };
  auto awgOff = [](const reconnectPolicy& p) { return std::string(p.awgLegOff ? "off" : "on"); };
  auto bulk = [](const reconnectPolicy& p) { return std::string(p.bulkProbe ? "on" : "off"); };
  auto locked = [](const reconnectPolicy& p) { return std::string(p.mirrorLocked ? "on" : "off"); };
  auto select = [](const reconnectPolicy& p) { return p.legSelect; };
  auto probe = [](const reconnectPolicy& p) { return p.legProbe; };
  auto sid = [](const reconnectPolicy& p) { return p.sessionID; };
  // The flag is checked first because 0 is a valid tolerance and must not be mistaken for an
  // absent one.
  auto tol = [](const reconnectPolicy& p) {
    return p.legToleranceSet ? std::to_string(p.legToleranceMs) : std::string("unset");
  };
  // Eleven entries, one of them empty. The empty one is dropped without using up a place, and the
  // list stops at eight, so h9 and h10 are lost.
  std::string ten = R"(["h1","h2","","h3","h4","h5","h6","h7","h8","h9","h10"])";
  // An entry of 256 characters is dropped alone and its neighbours stay. An entry of the wrong
  // type, as in ["a",1], empties the whole list instead.
  std::string longHost(256, 'x');
  // Number and text forms are often interchangeable, but the text must be in plain form: "512"
  // counts, "0512" does not. Blanks are trimmed for legSelect and sessionId, yet " 7" is refused
  // for ld. The sn value must be a text of 16 lowercase hex digits, and sessionId a version 4
  // UUID, so a 1 in the version place or a c in the variant place clears it. Flags keep their
  // default on an unknown word: awgLeg stays on for "no", bulkProbe stays off for "yes".
  const LooseCase cases[] = {
      {R"({"notifyHosts":"a.example, b.example;c.example"})", hosts,
       "a.example|b.example|c.example"},
      {R"({"notifyHosts":)" + ten + "}", hosts, "h1|h2|h3|h4|h5|h6|h7|h8"},
      {R"({"notifyHosts":[" a ","b",")" + longHost + R"("]})", hosts, "a|b"},
      {R"({"notifyHosts":["a",1]})", hosts, ""},
      {R"({"notifyHosts":{"a":1}})", hosts, ""},
      {R"({"up":512})", up, "512"},
      {R"({"up":"512"})", up, "512"},
      {R"({"up":0})", up, "0"},
      {R"({"up":1024})", up, "1024"},
      {R"({"up":3})", up, ""},
      {R"({"up":2048})", up, ""},
      {R"({"up":"0512"})", up, ""},
      {R"({"up":-2})", up, ""},
      {R"({"up":512.0})", up, ""},
      {R"({"up":99999999999999999999999})", up, ""},
      {R"({"ld":64})", ld, "64"},
      {R"({"ld":65})", ld, ""},
      {R"({"ld":" 7"})", ld, ""},
      {R"({"sn":"0123456789abcdef"})", sn, "0123456789abcdef"},
      {R"({"sn":1234567890123456})", sn, ""},
      {R"({"sn":"0123456789ABCDEF"})", sn, ""},
      {R"({"sn":"0123456789abcde"})", sn, ""},
      {R"({})", awgOff, "on"},
      {R"({"awgLeg":false})", awgOff, "off"},
      {R"({"awgLeg":"0"})", awgOff, "off"},
      {R"({"awgLeg":0})", awgOff, "off"},
      {R"({"awgLeg":"no"})", awgOff, "on"},
      {R"({"AwgLeg":"0"})", awgOff, "off"},
      {R"({"bulkProbe":"yes"})", bulk, "off"},
      {R"({"bulkProbe":"true"})", bulk, "on"},
      {R"({"bulkProbe":1})", bulk, "on"},
      {R"({"mirrorLocked":  true  })", locked, "on"},
      {R"({"mirrorLocked":2})", locked, "off"},
      {R"({"legSelect":" GLUE "})", select, "glue"},
      {R"({"legSelect":"fast"})", select, ""},
      {R"({"legSelect":1})", select, ""},
      {R"({"legProbe":"Rank"})", probe, "rank"},
      {R"({"sessionId":" 123e4567-e89b-42d3-a456-426614174000 "})", sid,
       "123e4567-e89b-42d3-a456-426614174000"},
      {R"({"sessionId":"123e4567-e89b-12d3-a456-426614174000"})", sid, ""},
      {R"({"sessionId":"123e4567-e89b-42d3-c456-426614174000"})", sid, ""},
      {R"({"legTolerance":"250"})", tol, "250"},
      {R"({"legTolerance":5000})", tol, "5000"},
      {R"({"legTolerance":5001})", tol, "unset"},
      {R"({"legTolerance":-1})", tol, "unset"},
      {R"({"legTolerance":" -1 "})", tol, "unset"},
      {R"({"legTolerance":null})", tol, "unset"},
      {R"({"legTolerance":"abc"})", tol, "unset"},
  };
  for (const auto& c : cases) {
    auto d = decodeReconnectPolicy(c.doc);
    // Every row must decode, even those with a bad value: a loosely typed key never costs the rest
    // of the document.
    ASSERT_TRUE(d) << c.doc << ": " << d.error().text();
    EXPECT_EQ(c.field(d->policy), c.want) << c.doc;
  }
}

TEST(ReconnectPolicyTest, DeepNestingIsNoThreat) {
  // Nesting as deep as the size bound allows must neither overflow the stack nor be refused.
  std::string deep = std::string(30000, '[') + std::string(30000, ']');
  // The 60,000 brackets stay under the limit of 65,536 bytes, so size is no ground for refusal.
  // The nested value is tried under an unknown key and under three known ones, which may take
  // different paths through the decoder.
  for (const char* key : {"unknownKey", "notifyHosts", "legTolerance", "sn"}) {
    auto d = decodeReconnectPolicy(std::string("{\"") + key + "\":" + deep +
                                   ",\"reconnectEnabled\":true}");
    ASSERT_TRUE(d) << key << ": " << d.error().text();
    // This key stands after the nested value, so it is seen only if the decoder skipped exactly to
    // the matching end bracket.
    EXPECT_TRUE(d->policy.enabled);
    EXPECT_TRUE(d->policy.notifyHosts.empty());
  }
}

TEST(ReconnectPolicyTest, TypedKeysAndKeyMatching) {
  struct Case {
    std::string doc;
    bool enabled;
    int interval;
    std::string uuid;
  };
  // One byte over the bound for a single value, while the document as a whole must remain
  // acceptable.
  std::string bigText(kMaxPolicyValueBytes + 1, 'u');
  // An interval of 0 stands for "not set". Null, 86401 and -5 all lead there without an error,
  // because only a wrong JSON type is refused for these keys, not a value out of range.
  const Case cases[] = {
      {R"({"reconnectEnabled":true,"probeIntervalSec":10,"uuid":"u-1"})", true, 10, "u-1"},
      {R"({"RECONNECTENABLED":true})", true, 0, ""},
      // An exact spelling wins over a folded one, wherever it stands.
      {R"({"reconnectEnabled":true,"reconnectenabled":false})", true, 0, ""},
      {R"({"reconnectenabled":false,"reconnectEnabled":true})", true, 0, ""},
      // A mistyped key is unknown and ignored.
      {R"({"reconectEnabled":true})", false, 0, ""},
      {R"({"reconnectEnabled":null,"uuid":null})", false, 0, ""},
      // Out of range counts as absent; an oversized text too.
      {R"({"probeIntervalSec":99999999999999999999})", false, 0, ""},
      {R"({"probeIntervalSec":86401})", false, 0, ""},
      {R"({"probeIntervalSec":-5})", false, 0, ""},
      {R"({"uuid":")" + bigText + R"(","reconnectEnabled":true})", true, 0, ""},
  };
  for (const auto& c : cases) {
    auto d = decodeReconnectPolicy(c.doc);
    ASSERT_TRUE(d) << c.doc.substr(0, 80) << ": " << d.error().text();
    EXPECT_EQ(d->policy.enabled, c.enabled) << c.doc.substr(0, 80);
    EXPECT_EQ(d->policy.probeIntervalSec, c.interval) << c.doc.substr(0, 80);
    EXPECT_EQ(d->policy.uuid, c.uuid) << c.doc.substr(0, 80);
  }
}

TEST(ReconnectPolicyTest, RefusedDocumentsNameTheKeyNeverTheValue) {
  struct Case {
    std::string doc;
    std::string want;  // part of the error text
  };
  // The key is reported in its canonical spelling, not as the document wrote it: deviceUUID comes
  // back as deviceUuid. The last row is one byte over the size limit and is refused for its size,
  // although blanks alone would not be valid JSON either.
  const Case cases[] = {
      {R"({"reconnectEnabled":"true"})", R"("reconnectEnabled" is not a boolean)"},
      {R"({"probeIntervalSec":10.5})", R"("probeIntervalSec" is not an integer)"},
      {R"({"probeIntervalSec":"10"})", R"("probeIntervalSec" is not an integer)"},
      {R"({"proof":{"token":"SECRET-proof-77"}})", R"("proof" is not a text)"},
      {R"({"deviceUUID":7})", R"("deviceUuid" is not a text)"},
      {R"({"proof":"SECRET-proof-77",)", "not valid JSON"},
      {R"(["SECRET-proof-77"])", "not a JSON object"},
      {std::string(kMaxPolicyBytes + 1, ' '), "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto d = decodeReconnectPolicy(c.doc);
    ASSERT_FALSE(d) << c.doc.substr(0, 60);
    EXPECT_NE(d.error().text().find(c.want), std::string::npos) << d.error().text();
    // Error texts can end up in logs, so a proof must not appear even when the parser fails right
    // behind it.
    EXPECT_EQ(d.error().text().find("SECRET"), std::string::npos) << d.error().text();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(d.error().text().rfind("reconnect policy: ", 0), 0u) << d.error().text();
  }
}

TEST(ReconnectPolicyTest, ApplyReplacesTheWholeRecordOrNothing) {
  std::vector<std::string> lines;
  PolicyStore store([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(store.snapshot(), reconnectPolicy{});
  EXPECT_EQ(store.probeInterval(), 30s);

  ASSERT_TRUE(store.apply(R"({"reconnectEnabled":true,"probeIntervalSec":9,"uuid":"a"})"));
  EXPECT_TRUE(store.enabled());
  // An interval of 9 s is below the smallest one honoured, so the default of 30 s applies. The
  // next document shows that 10 s is accepted.
  EXPECT_EQ(store.probeInterval(), 30s);
  ASSERT_TRUE(store.apply(R"({"reconnectEnabled":true,"probeIntervalSec":10})"));
  EXPECT_EQ(store.probeInterval(), 10s);
  EXPECT_EQ(store.snapshot().uuid, "");  // replaced whole, not merged

  // The refusal must leave both the flag and the 10 s interval of the previous document in force.
  // It is reported through the return value, and nothing goes to the log.
  EXPECT_FALSE(store.apply(R"({"reconnectEnabled":"true"})"));
  EXPECT_TRUE(store.enabled());
  EXPECT_EQ(store.probeInterval(), 10s);
  EXPECT_TRUE(lines.empty());
}

TEST(ReconnectPolicyTest, BadToleranceIsLoggedOncePerNewValue) {
  std::vector<std::string> lines;
  PolicyStore store([&](std::string_view l) { lines.emplace_back(l); });
  // Each number is the total of log lines after that step. A line is added when a bad value
  // differs from what the preceding document held, so "abc" is logged again after -1, and 7.5
  // after "250".
  const std::pair<const char*, std::size_t> steps[] = {
      {R"({"legTolerance":"abc"})", 1},
      {R"({"legTolerance":"abc"})", 1},  // the same bad value again: no new line
      {R"({"legTolerance":-1})", 1},     // unset is not bad
      {R"({"legTolerance":"abc"})", 2},  // re-armed by the value in between
      {R"({"legTolerance":"250"})", 2},
      {R"({"legTolerance":7.5})", 3},
      {R"({"legTolerance":null})", 3},
  };
  for (const auto& [doc, want] : steps) {
    ASSERT_TRUE(store.apply(doc)) << doc;
    EXPECT_EQ(lines.size(), want) << doc;
  }
  // The value is shown as raw JSON, quotes included, which tells the text "abc" apart from a bare
  // word or number.
  EXPECT_EQ(lines[0],
            "[reconnect] policy: legTolerance \"abc\" is not an integer 0..5000 ms (or -1) \u2014 "
            "ignored (the served sibling or the default 200 ms applies)");
  EXPECT_EQ(store.snapshot().legToleranceSet, false);

  // A long value is cut on a character boundary.
  std::string longText = "\"" + std::string(30, 'x') + "\u00e9\u00e9\"";
  // The quote and the 30 letters fill 31 bytes, and the first accented letter takes two more.
  // Cutting between those two would leave invalid UTF-8, so the letter is dropped whole and an
  // ellipsis marks the cut.
  EXPECT_EQ(policyToleranceShown(longText), "\"" + std::string(30, 'x') + "\u2026");
}

TEST(ReconnectPolicyTest, PolicyFileReload) {
  TempDir dir;
  PolicyStore store([](std::string_view) {});
  store.reloadFromFile();  // no path: nothing
  EXPECT_FALSE(store.enabled());

  auto good = dir.file("reconnectPolicy.json");
  testing::spit(good, R"({"reconnectEnabled":true})");
  ::chmod(good.c_str(), 0600);
  auto empty = dir.file("empty.json");
  testing::spit(empty, "");
  auto link = dir.file("link.json");
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // plain blocking open would hang the test.
  auto fifo = dir.file("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Well-formed JSON that would switch the policy off, so a reader that ignored the size limit
  // would be caught by the check on the flag.
  auto big = dir.file("big.json");
  testing::spit(big,
                R"({"reconnectEnabled":false,"x":")" + std::string(kMaxPolicyBytes, 'x') + "\"}");
  auto bad = dir.file("bad.json");
  testing::spit(bad, R"({"reconnectEnabled":"no"})");

  store.setPath(good);
  store.reloadFromFile();
  ASSERT_TRUE(store.enabled());
  // None of these may change the policy in force, and none may hang.
  for (const auto& p : {dir.file("missing.json"), empty, link, fifo, big, bad, dir.path()}) {
    store.setPath(p);
    store.reloadFromFile();
    EXPECT_TRUE(store.enabled()) << p;
  }
  // The reload returns nothing to check, so the reason for the refusal is read from the file
  // reader directly.
  EXPECT_FALSE(readPolicyFile(big));
  EXPECT_NE(readPolicyFile(big).error().text().find("larger than"), std::string::npos);
}

}  // namespace
}  // namespace config::reconnect
