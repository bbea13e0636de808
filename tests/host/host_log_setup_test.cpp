// Where the host log goes: the preferred folder only under a trusted parent and only when it is
// trusted itself, else the app group's folder, else the application-support one.
#include "host/host_log_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace host {
namespace {

namespace fs = std::filesystem;

TEST(HostLogSetupTest, ThePreferredFolderNeedsATrustedParent) {
  if (::geteuid() != 0) GTEST_SKIP() << "trust means root's folders";
  char tmpl[] = "/tmp/vl-logdir-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  ::chmod(root.c_str(), 0755);
  fs::create_directories(root / "group");
  fs::create_directories(root / "support");
  fs::create_directories(root / "open");
  ::chmod((root / "open").c_str(), 0777);
  fs::create_directories(root / "elsewhere");
  fs::create_symlink(root / "elsewhere", root / "link");
  fs::create_directories(root / "writable");
  ::chmod((root / "writable").c_str(), 0775);

  struct Case {
    const char* name;
    std::string preferred, group, support, expected;
  };
  const std::string group = (root / "group").string(), support = (root / "support").string();
  const std::vector<Case> cases = {
      {"trusted parent", (root / "logs").string(), group, support, (root / "logs").string()},
      {"parent others may write", (root / "open/logs").string(), group, support, group + "/Logs"},
      {"a link is not a folder", (root / "link").string(), group, support, group + "/Logs"},
      {"the folder itself is writable by its group", (root / "writable").string(), group, support,
       group + "/Logs"},
      {"no group container", (root / "open/logs").string(), "", support,
       support + "/QuillVPN-NELogs"},
      {"nothing qualifies", (root / "open/logs").string(), "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseLogFolder({c.preferred, c.group, c.support}), c.expected) << c.name;
  }
  struct stat st {};
  ASSERT_EQ(::stat((root / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(root / "open/logs"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace host
