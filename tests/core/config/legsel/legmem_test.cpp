// The leg memory: its file rules, cleaning, ordering with cooling and the head delay, and the
// note operations, against real files in a private temporary folder on a manual clock.
#include "core/config/legsel/legmem.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

namespace config::legsel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::int64_t kMin = 60'000;
constexpr std::int64_t kDay = 24 * 60 * kMin;
const std::string kNet = "0123456789abcdef";
const std::string kPrivNet = "p0123456789abcdef";

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "legmem-XXXXXX").string();
    // A failed mkdtemp gives no path: say so rather than build a string from a null pointer.
    if (::mkdtemp(tmpl.data()) == nullptr) {
      throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = tmpl;
    ::chmod(path_.c_str(), 0700);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file() const { return path_ + "/quill-legmem"; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), 0600);
}

config::xray::xrayLeg leg(std::string id, int order, bool broken = false) {
  config::xray::xrayLeg l;
  l.id = std::move(id);
  l.tag = l.id;
  l.order = order;
  l.broken = broken;
  return l;
}

std::vector<config::xray::xrayLeg> threeLegs() {
  return {leg("a", 0), leg("b", 1), leg("c", 2)};
}

std::int64_t nowMs(const util::Clock& c) {
  return c.wallNowNs() / 1'000'000;
}

const legMemEntry* findEntry(const legMemState& s, const std::string& net, const std::string& i) {
  for (const auto& n : s.nets) {
    if (n.k != net) continue;
    for (const auto& e : n.l) {
      if (e.i == i) return &e;
    }
  }
  return nullptr;
}

std::vector<std::string> cooledIds(const legMemOrder& o) {
  std::vector<std::string> out;
  for (const auto& c : o.cooled) out.push_back(c.id);
  return out;
}

class LegMemTest : public ::testing::Test {
 protected:
  std::shared_ptr<legMemStore> open(const TempDir& dir) {
    return legMemStoreAt(dir.path(), clock_);
  }
  util::ManualClock clock_;
};

TEST(LegMemLegKeyTest, PlainShortIdsStayOthersAreHashed) {
  const std::string hashed60 = "#14b1d92b2cf0af95";  // FNV-1a 64 of sixty "x"
  struct Case {
    std::string id;
    bool plain;
  };
  const Case cases[] = {
      {"leg-1", true},
      {std::string(48, 'y'), true},
      {std::string(49, 'y'), false},
      {std::string(60, 'x'), false},
      {"#abc", false},
      {"has blank", false},
      {"quo\"te", false},
      {"amp&", false},
      {"<tag>", false},
      {"back\\slash", false},
      {std::string("del\x7f"), false},
      {std::string("ctl\x01"), false},
      {"caf\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string k = legMemLegKey(c.id);
    if (c.plain) {
      EXPECT_EQ(k, c.id);
    } else {
      EXPECT_EQ(k.size(), 17u) << c.id;
      EXPECT_EQ(k[0], '#') << c.id;
      EXPECT_EQ(k.find_first_not_of("0123456789abcdef", 1), std::string::npos) << k;
    }
  }
  EXPECT_EQ(legMemLegKey(std::string(60, 'x')), hashed60);
  EXPECT_NE(legMemLegKey("#abc"), legMemLegKey("#abd"));
}

TEST_F(LegMemTest, SixtyCharIdIsStoredUnderItsHashAndStillFound) {
  TempDir dir;
  auto store = open(dir);
  std::string id(60, 'x');
  store->noteGood(kNet, id, 120ms);
  auto doc = nlohmann::json::parse(readFile(dir.file()));
  EXPECT_EQ(doc["nets"][0]["l"][0]["i"], "#14b1d92b2cf0af95");
  auto o = store->order(kNet, {leg("a", 0), leg(id, 1)});
  ASSERT_EQ(o.ids.size(), 2u);
  EXPECT_EQ(o.ids[0], id);
}

TEST_F(LegMemTest, FilesOverTheLimitOfAnotherVersionOrBrokenCountAsEmpty) {
  std::int64_t g = nowMs(clock_) - kMin;
  std::string valid = R"({"v":1,"nets":[{"k":")" + kNet + R"(","l":[{"i":"old","g":)" +
                      std::to_string(g) + R"(,"t":50}]}]})";
  auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
  struct Case {
    const char* name;
    std::string bytes;
    bool kept;
  };
  const Case cases[] = {
      {"valid", valid, true},
      {"exactly 8192 bytes", padded(8192), true},
      {"8193 bytes", padded(8193), false},
      {"version 2",
       R"({"v":2,"nets":[{"k":")" + kNet + R"(","l":[{"i":"old","g":)" + std::to_string(g) +
           "}]}]}",
       false},
      {"no version", R"({"nets":[]})", false},
      {"broken JSON", valid.substr(0, valid.size() - 2), false},
      {"a field of the wrong type",
       R"({"v":1,"nets":[{"k":")" + kNet + R"(","l":[{"i":"old","g":"soon"}]}]})", false},
      {"not an object", "[1]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file(), c.bytes);
    auto store = open(dir);
    auto o = store->order(kNet, {leg("new", 0), leg("old", 1)});
    EXPECT_EQ(o.ids[0], c.kept ? "old" : "new");
    EXPECT_EQ(o.headDelay, c.kept ? 400ms : 800ms);

    // The next note rewrites the file from what was kept.
    store->noteGood(kNet, "new", 100ms);
    std::string after = readFile(dir.file());
    EXPECT_LE(after.size(), kLegMemMaxBytes);
    auto decoded = legMemDecode(after);
    ASSERT_TRUE(decoded);
    EXPECT_NE(findEntry(*decoded, kNet, "new"), nullptr);
    EXPECT_EQ(findEntry(*decoded, kNet, "old") != nullptr, c.kept);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST(LegMemCleanTest, EntryRules) {
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    std::string net;
    std::string entry;  // JSON object
    bool writing;
    std::optional<legMemEntry> want;  // "i" "g" "t" "d" "c" "n"
  };
  auto e = [](std::string i, std::int64_t g, std::int64_t t, std::int64_t d, std::string c, int n) {
    return legMemEntry{std::move(i), g, t, d, std::move(c), n};
  };
  auto j = [](std::string s) { return s; };
  auto n = [](std::int64_t v) { return std::to_string(v); };
  const Case cases[] = {
      {"good entry", kNet, j(R"({"i":"a","g":)" + n(now) + R"(,"t":80})"), false,
       e("a", now, 80, 0, "", 0)},
      {"success 121 s ahead", kNet, j(R"({"i":"a","g":)" + n(now + 121'000) + "}"), false,
       std::nullopt},
      {"success 119 s ahead", kNet, j(R"({"i":"a","g":)" + n(now + 119'000) + "}"), false,
       e("a", now + 119'000, 0, 0, "", 0)},
      {"death 121 s ahead keeps the success", kNet,
       j(R"({"i":"a","g":)" + n(now) + R"(,"d":)" + n(now + 121'000) + R"(,"c":"rst","n":2})"),
       false, e("a", now, 0, 0, "", 2)},
      {"negative time", kNet, j(R"({"i":"a","g":-5})"), false, std::nullopt},
      {"ttfb clamped", kNet, j(R"({"i":"a","g":)" + n(now) + R"(,"t":70000})"), false,
       e("a", now, 60000, 0, "", 0)},
      {"ttfb without success", kNet, j(R"({"i":"a","d":)" + n(now) + R"(,"t":500,"n":1})"), false,
       e("a", 0, 0, now, "", 1)},
      {"dead with no count", kNet, j(R"({"i":"a","d":)" + n(now) + R"(,"c":"hello"})"), false,
       e("a", 0, 0, now, "hello", 1)},
      {"count clamped", kNet, j(R"({"i":"a","d":)" + n(now) + R"(,"n":40})"), false,
       e("a", 0, 0, now, "", 16)},
      {"unknown cause", kNet, j(R"({"i":"a","d":)" + n(now) + R"(,"c":"bogus","n":1})"), false,
       e("a", 0, 0, now, "", 1)},
      {"cause without death", kNet, j(R"({"i":"a","g":)" + n(now) + R"(,"c":"rst"})"), false,
       e("a", now, 0, 0, "", 0)},
      {"neither success nor death", kNet, j(R"({"i":"a","n":3})"), false, std::nullopt},
      {"empty leg key", kNet, j(R"({"i":"","g":)" + n(now) + "}"), false, std::nullopt},
      {"leg key over 48 bytes", kNet,
       j(R"({"i":")" + std::string(49, 'z') + R"(","g":)" + n(now) + "}"), false, std::nullopt},
      {"leg key no store could write", kNet, j(R"({"i":"a b","g":)" + n(now) + "}"), false,
       std::nullopt},
      {"old success kept when reading", kNet, j(R"({"i":"a","g":)" + n(now - 8 * kDay) + "}"),
       false, e("a", now - 8 * kDay, 0, 0, "", 0)},
      {"old success dropped when writing", kNet, j(R"({"i":"a","g":)" + n(now - 8 * kDay) + "}"),
       true, std::nullopt},
      {"six-day success kept when writing", kNet, j(R"({"i":"a","g":)" + n(now - 6 * kDay) + "}"),
       true, e("a", now - 6 * kDay, 0, 0, "", 0)},
      {"two-day success on a private network", kPrivNet,
       j(R"({"i":"a","g":)" + n(now - 2 * kDay) + "}"), true, std::nullopt},
      {"death younger than the window", kNet,
       j(R"({"i":"a","d":)" + n(now - 7 * kDay + kMin) + R"(,"n":4})"), true,
       e("a", 0, 0, now - 7 * kDay + kMin, "", 4)},
      {"death as old as the window", kNet, j(R"({"i":"a","d":)" + n(now - 7 * kDay) + R"(,"n":4})"),
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = legMemDecode(R"({"v":1,"nets":[{"k":")" + c.net + R"(","l":[)" + c.entry + "]}]}");
    ASSERT_TRUE(s);
    legMemClean(*s, now, c.writing);
    if (!c.want) {
      EXPECT_TRUE(s->nets.empty());  // the net left empty goes too
      continue;
    }
    ASSERT_EQ(s->nets.size(), 1u);
    ASSERT_EQ(s->nets[0].l.size(), 1u);
    const auto& got = s->nets[0].l[0];
    EXPECT_EQ(got.i, c.want->i);
    EXPECT_EQ(got.g, c.want->g);
    EXPECT_EQ(got.t, c.want->t);
    EXPECT_EQ(got.d, c.want->d);
    EXPECT_EQ(got.c, c.want->c);
    EXPECT_EQ(got.n, c.want->n);
  }
}

TEST(LegMemCleanTest, NetsAndListsAreDeduplicatedAndCapped) {
  const std::int64_t now = 1'700'000'000'000;
  legMemState s;
  auto good = [&](std::string i) {
    legMemEntry e;
    e.i = std::move(i);
    e.g = now;
    return e;
  };
  s.nets.push_back({"", {good("a")}});
  s.nets.push_back({"bad key", {good("a")}});
  s.nets.push_back({std::string(49, 'k'), {good("a")}});
  s.nets.push_back({"k0", {good("a"), good("b"), good("a")}});
  s.nets.push_back({"k0", {good("c")}});         // duplicate net: the first one wins
  s.nets.push_back({"empty", {legMemEntry{}}});  // left empty, dropped, does not count
  for (int i = 1; i <= 9; ++i) {
    legMemNet net{"k" + std::to_string(i), {}};
    for (int l = 0; l < 20; ++l) net.l.push_back(good("l" + std::to_string(l)));
    s.nets.push_back(std::move(net));
  }
  legMemClean(s, now, false);
  ASSERT_EQ(s.nets.size(), 8u);
  EXPECT_EQ(s.nets[0].k, "k0");
  ASSERT_EQ(s.nets[0].l.size(), 2u);
  EXPECT_EQ(s.nets[0].l[0].i, "a");
  EXPECT_EQ(s.nets[0].l[1].i, "b");
  EXPECT_EQ(s.nets[7].k, "k7");
  for (std::size_t i = 1; i < 8; ++i) {
    ASSERT_EQ(s.nets[i].l.size(), 16u);
    EXPECT_EQ(s.nets[i].l[15].i, "l15");
  }
}

TEST(LegMemCleanTest, HandoffRecordValidation) {
  const std::int64_t now = 1'700'000'000'000;
  struct Case {
    const char* name;
    legMemHandoff h;
    bool keptReading, keptWriting;
  };
  legMemHandoff ok{"0123456789ABCDEF", "leg-a", "leg-u", kNet, now - 1000};
  auto with = [&](auto change) {
    legMemHandoff h = ok;
    change(h);
    return h;
  };
  const Case cases[] = {
      {"valid", ok, true, true},
      {"pool not hex", with([](auto& h) { h.pool = "0123456789abcdeg"; }), false, false},
      {"pool too short", with([](auto& h) { h.pool = "0123"; }), false, false},
      {"empty tag", with([](auto& h) { h.tag = ""; }), false, false},
      {"tag 129 bytes", with([](auto& h) { h.tag = std::string(129, 't'); }), false, false},
      {"udp 129 bytes", with([](auto& h) { h.udp = std::string(129, 'u'); }), false, false},
      {"bad network key", with([](auto& h) { h.k = "a b"; }), false, false},
      {"61 s old", with([&](auto& h) { h.ts = now - 61'000; }), true, false},
      {"3 s ahead", with([&](auto& h) { h.ts = now + 3'000; }), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool writing : {false, true}) {
      legMemState s;
      s.h = c.h;
      legMemClean(s, now, writing);
      EXPECT_EQ(s.h.has_value(), writing ? c.keptWriting : c.keptReading) << writing;
    }
  }
}

TEST(LegMemEncodeTest, TrimsFromTheOldEndUntilTheFileFits) {
  const std::int64_t now = 1'700'000'000'000;
  legMemState s;
  for (int n = 0; n < 8; ++n) {
    legMemNet net{"net" + std::to_string(n), {}};
    for (int l = 0; l < 16; ++l) {
      std::string id = std::to_string(l) + "-" + std::string(44, 'q');
      net.l.push_back(legMemEntry{id, now - 1000, 321, now - 500, "freeze", 3});
    }
    s.nets.push_back(std::move(net));
  }
  s.h = legMemHandoff{"0123456789abcdef", "leg-a", "", "net0", now};
  legMemState full = s;
  std::string bytes = legMemEncode(s, now);
  ASSERT_LE(bytes.size(), kLegMemMaxBytes);
  EXPECT_GT(bytes.size(), kLegMemMaxBytes - 200);  // trimmed one entry at a time
  auto back = legMemDecode(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->nets.size(), s.nets.size());
  EXPECT_TRUE(back->h);  // the hand-off record goes only once no net is left
  // What is kept is the newest part: whole nets first, the last one cut at its end.
  ASSERT_LT(s.nets.size(), 8u);
  for (std::size_t n = 0; n < s.nets.size(); ++n) {
    EXPECT_EQ(s.nets[n].k, full.nets[n].k);
    for (std::size_t l = 0; l < s.nets[n].l.size(); ++l) {
      EXPECT_EQ(s.nets[n].l[l].i, full.nets[n].l[l].i);
    }
    if (n + 1 < s.nets.size()) EXPECT_EQ(s.nets[n].l.size(), 16u);
  }
}

TEST_F(LegMemTest, CoolingLadderPublicAndPrivate) {
  struct Case {
    int deaths;
    bool privateNet;
    std::chrono::minutes cooling;
  };
  const Case cases[] = {
      {1, false, 10min},  {2, false, 30min}, {3, false, 120min}, {4, false, 360min},
      {7, false, 360min}, {1, true, 10min},  {2, true, 10min},   {4, true, 10min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.deaths) + (c.privateNet ? " private" : " public"));
    TempDir dir;
    auto store = open(dir);
    const std::string& net = c.privateNet ? kPrivNet : kNet;
    for (int i = 0; i < c.deaths; ++i) {
      clock_.advance(1s);
      store->noteDead(net, "a", "hello");
    }
    std::int64_t diedAt = nowMs(clock_);
    clock_.advance(c.cooling - 1s);
    auto o = store->order(net, threeLegs());
    EXPECT_EQ(o.ids, (std::vector<std::string>{"b", "c", "a"}));
    ASSERT_EQ(o.cooled.size(), 1u);
    EXPECT_EQ(o.cooled[0].id, "a");
    EXPECT_EQ(o.cooled[0].cause, "hello");
    EXPECT_EQ(o.cooled[0].untilMs,
              diedAt + std::chrono::duration_cast<std::chrono::milliseconds>(c.cooling).count());
    clock_.advance(1s);
    o = store->order(net, threeLegs());
    EXPECT_EQ(o.ids, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(o.cooled.empty());
  }
}

TEST_F(LegMemTest, OrderPutsTheBestFirstCoolingLastAndDerivesTheHeadDelay) {
  using Setup = std::function<void(legMemStore&, util::ManualClock&)>;
  struct Case {
    const char* name;
    Setup setup;
    std::vector<std::string> ids;
    util::Duration head;
    std::vector<std::string> cooled;
  };
  const Case cases[] = {
      {"nothing known", [](auto&, auto&) {}, {"a", "b", "c"}, 800ms, {}},
      {"fast best: clamped up",
       [](auto& s, auto&) { s.noteGood(kNet, "c", 100ms); },
       {"c", "a", "b"},
       400ms,
       {}},
      {"twice the time plus 100 ms",
       [](auto& s, auto&) { s.noteGood(kNet, "c", 300ms); },
       {"c", "a", "b"},
       700ms,
       {}},
      {"slow best: clamped down",
       [](auto& s, auto&) { s.noteGood(kNet, "c", 2s); },
       {"c", "a", "b"},
       1500ms,
       {}},
      {"most recently noted wins",
       [](auto& s, auto& clk) {
         s.noteGood(kNet, "c", 500ms);
         clk.advance(1s);
         s.noteLight(kNet, "b", 300ms);
       },
       {"b", "a", "c"},
       700ms,
       {}},
      {"another network's memory does not count",
       [](auto& s, auto&) { s.noteGood("fedcba9876543210", "c", 300ms); },
       {"a", "b", "c"},
       800ms,
       {}},
      {"success older than a week is no best",
       [](auto& s, auto& clk) {
         s.noteGood(kNet, "c", 300ms);
         clk.advance(7 * 24h);
       },
       {"a", "b", "c"},
       800ms,
       {}},
      {"dead best cools at the end",
       [](auto& s, auto& clk) {
         s.noteGood(kNet, "a", 300ms);
         clk.advance(1min);
         s.noteDead(kNet, "a", "rst");
       },
       {"b", "c", "a"},
       800ms,
       {"a"}},
      {"a death past its cooling is neither best nor last",
       [](auto& s, auto& clk) {
         s.noteGood(kNet, "c", 300ms);
         clk.advance(1min);
         s.noteDead(kNet, "a", "rst");
         clk.advance(11min);
       },
       {"c", "a", "b"},
       700ms,
       {}},
  };
  // Legs out of plan order, a broken one, a repeated id and one without an id.
  std::vector<config::xray::xrayLeg> legs = {leg("c", 2), leg("a", 0), leg("x", 1, true),
                                             leg("b", 1), leg("a", 5), leg("", 0)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = open(dir);
    c.setup(*store, clock_);
    auto o = store->order(kNet, legs);
    EXPECT_EQ(o.ids, c.ids);
    EXPECT_EQ(o.headDelay, c.head);
    EXPECT_EQ(cooledIds(o), c.cooled);
  }
  TempDir dir;
  auto o = open(dir)->order(kNet, {leg("x", 0, true)});
  EXPECT_TRUE(o.ids.empty());
  EXPECT_EQ(o.headDelay, 800ms);
}

TEST_F(LegMemTest, DeathCountRestartsOnlyAfterASuccessThatLasted) {
  struct Step {
    char op;  // 'd' dead, 'g' good
    util::Duration before;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int n;
  };
  const Case cases[] = {
      {"two deaths in a row", {{'d', 0s}, {'d', 1min}}, 2},
      {"success 11 min before the death", {{'d', 0s}, {'g', 11min}, {'d', 11min}}, 1},
      {"success 4 min before the death", {{'d', 0s}, {'g', 11min}, {'d', 4min}}, 2},
      {"first death after successes", {{'g', 0s}, {'d', 20min}}, 1},
      {"count stops at 16", std::vector<Step>(20, Step{'d', 1s}), 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = open(dir);
    for (const auto& s : c.steps) {
      clock_.advance(s.before);
      if (s.op == 'd') {
        store->noteDead(kNet, "a", "probe");
      } else {
        store->noteGood(kNet, "a", 100ms);
      }
    }
    auto snap = store->snapshot();
    auto e = findEntry(snap, kNet, "a");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->n, c.n);
    EXPECT_EQ(e->d, nowMs(clock_));
    EXPECT_EQ(e->c, "probe");
  }
  TempDir dir;
  auto store = open(dir);
  store->noteDead(kNet, "a", "no such cause");
  auto snap = store->snapshot();
  auto e = findEntry(snap, kNet, "a");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->c, "");
  EXPECT_EQ(e->n, 1);
}

TEST_F(LegMemTest, SuccessKindsAgainstCoolingLegs) {
  enum Kind { kGood, kLight, kBulk };
  struct Case {
    const char* name;
    bool dead;             // noted dead first (public: 10 min cooling)
    util::Duration after;  // before the success
    Kind kind;
    bool entryExpected;
    bool deathLifted;
  };
  const Case cases[] = {
      {"light while cooling only refreshes the success", true, 1min, kLight, true, false},
      {"bulk while cooling lifts the death", true, 1min, kBulk, true, true},
      {"good while cooling lifts the death", true, 1min, kGood, true, true},
      {"light after the cooling lifts the death", true, 11min, kLight, true, true},
      {"bulk on a leg that does not cool changes nothing", false, 1min, kBulk, false, false},
      {"bulk after the cooling changes nothing", true, 11min, kBulk, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = open(dir);
    std::int64_t diedAt = 0;
    if (c.dead) {
      store->noteDead(kNet, "a", "freeze");
      diedAt = nowMs(clock_);
    }
    clock_.advance(c.after);
    if (c.kind == kGood) store->noteGood(kNet, "a", 250ms);
    if (c.kind == kLight) store->noteLight(kNet, "a", 250ms);
    if (c.kind == kBulk) store->noteBulk(kNet, "a", 250ms);
    auto snap = store->snapshot();
    auto e = findEntry(snap, kNet, "a");
    ASSERT_EQ(e != nullptr, c.entryExpected);
    if (!e) {
      EXPECT_FALSE(fs::exists(dir.file()));
      continue;
    }
    EXPECT_EQ(e->n, c.dead ? 1 : 0);  // a lifted death keeps its count
    if (c.deathLifted) {
      EXPECT_EQ(e->d, 0);
      EXPECT_EQ(e->c, "");
      EXPECT_EQ(e->g, nowMs(clock_));
      EXPECT_EQ(e->t, 250);
    } else {
      EXPECT_EQ(e->d, diedAt);
      EXPECT_EQ(e->c, "freeze");
    }
    bool cools = c.dead && !c.deathLifted && c.after < 10min;
    EXPECT_EQ(store->order(kNet, threeLegs()).cooled.size(), cools ? 1u : 0u);
  }
}

TEST_F(LegMemTest, RepeatedSuccessIsWrittenAtMostEveryTenMinutes) {
  TempDir dir;
  auto store = open(dir);
  store->noteGood(kNet, "a", 200ms);
  std::int64_t first = nowMs(clock_);
  std::string bytes = readFile(dir.file());
  clock_.advance(9min);
  store->noteLight(kNet, "a", 900ms);
  EXPECT_EQ(readFile(dir.file()), bytes);
  clock_.advance(1min);
  store->noteGood(kNet, "a", 900ms);
  auto snap = store->snapshot();
  auto e = findEntry(snap, kNet, "a");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->g, first + 10 * kMin);
  EXPECT_EQ(e->t, 900);

  // A time to first byte under a millisecond counts as 1 ms; none given keeps the last.
  clock_.advance(10min);
  store->noteGood(kNet, "b", 200us);
  clock_.advance(10min);
  store->noteGood(kNet, "a", 0ms);
  snap = store->snapshot();
  auto b = findEntry(snap, kNet, "b");
  e = findEntry(snap, kNet, "a");
  ASSERT_TRUE(b && e);
  EXPECT_EQ(b->t, 1);
  EXPECT_EQ(e->t, 900);
  EXPECT_EQ(snap.nets[0].l[0].i, "a");  // the latest noted leads its list
}

TEST_F(LegMemTest, InvalidNetworkKeysAndEmptyIdsAreIgnored) {
  TempDir dir;
  auto store = open(dir);
  for (std::string key :
       {std::string(), std::string("has blank"), std::string(49, 'k'), std::string("quote\"")}) {
    store->noteGood(key, "a", 100ms);
    store->noteDead(key, "a", "rst");
    EXPECT_EQ(store->order(key, threeLegs()).ids, (std::vector<std::string>{"a", "b", "c"}));
  }
  store->noteGood(kNet, "", 100ms);
  store->noteDead(kNet, "", "rst");
  EXPECT_FALSE(fs::exists(dir.file()));
}

TEST_F(LegMemTest, OneStorePerFileSharedAndInheritedByLaterRuns) {
  TempDir dir;
  auto one = open(dir);
  auto two = legMemStoreAt(dir.path() + "/", clock_);
  EXPECT_EQ(one, two);
  EXPECT_EQ(one->path(), dir.file());
  one->noteGood(kNet, "b", 300ms);
  two->noteDead(kNet, "a", "udp");
  EXPECT_EQ(two->order(kNet, threeLegs()).ids, (std::vector<std::string>{"b", "c", "a"}));

  TempDir other;
  EXPECT_NE(open(other), one);

  // A later run: every holder is gone, a new store reads the file.
  one.reset();
  two.reset();
  auto later = open(dir);
  auto o = later->order(kNet, threeLegs());
  EXPECT_EQ(o.ids, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(cooledIds(o), (std::vector<std::string>{"a"}));
}

TEST_F(LegMemTest, NeverReadsOrWritesThroughASymbolicLink) {
  TempDir dir;
  std::string target = dir.path() + "/elsewhere";
  std::string planted = R"({"v":1,"nets":[{"k":")" + kNet + R"(","l":[{"i":"c","g":)" +
                        std::to_string(nowMs(clock_)) + "}]}]}";
  writeFile(target, planted);
  ASSERT_EQ(::symlink(target.c_str(), dir.file().c_str()), 0);
  auto store = open(dir);
  EXPECT_EQ(store->order(kNet, threeLegs()).ids, (std::vector<std::string>{"a", "b", "c"}));
  store->noteGood(kNet, "b", 100ms);
  EXPECT_EQ(readFile(target), planted);
  EXPECT_FALSE(fs::is_symlink(dir.file()));
  auto decoded = legMemDecode(readFile(dir.file()));
  ASSERT_TRUE(decoded);
  EXPECT_NE(findEntry(*decoded, kNet, "b"), nullptr);
  EXPECT_EQ(findEntry(*decoded, kNet, "c"), nullptr);
}

TEST_F(LegMemTest, AFailedWriteKeepsTheMemoryInProcess) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // a folder others can write: refused
  auto store = open(dir);
  store->noteGood(kNet, "c", 300ms);
  store->noteDead(kNet, "a", "memory");
  EXPECT_FALSE(fs::exists(dir.file()));
  auto o = store->order(kNet, threeLegs());
  EXPECT_EQ(o.ids, (std::vector<std::string>{"c", "b", "a"}));
  ASSERT_EQ(o.cooled.size(), 1u);
  EXPECT_EQ(o.cooled[0].cause, "memory");

  // Once the folder is fixed the memory is written out with the next note.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
  store->noteGood(kNet, "b", 300ms);
  auto decoded = legMemDecode(readFile(dir.file()));
  ASSERT_TRUE(decoded);
  EXPECT_NE(findEntry(*decoded, kNet, "a"), nullptr);
  EXPECT_NE(findEntry(*decoded, kNet, "b"), nullptr);
  EXPECT_NE(findEntry(*decoded, kNet, "c"), nullptr);
}

}  // namespace
}  // namespace config::legsel
