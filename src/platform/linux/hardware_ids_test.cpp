/*
 * Tests the Linux collector against a throwaway folder that stands in for the file system root.
 * Each test writes chosen files below that folder and runs RootedFileReader and
 * CollectLinuxHWIDParts against it. A folder placed where a file should be makes the read fail,
 * which stands for a file this user may not read. The tests cover how the reader joins paths and
 * reports errors, the fixed order of sources, and that root-only firmware files leave the result
 * unchanged.
 */
#include "platform/linux/hardware_ids.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/hardware_ids.h"

namespace torvik::platform {
namespace {

namespace fs = std::filesystem;

// A folder standing in for the file system root.
class HWIDLinuxFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the XXXXXX in place, which is why it gets the string's writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "hwid_linux_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(std::string_view path, std::string_view content) {
    // relative_path drops the leading "/"; joining an absolute path with / would replace root_
    // instead of going below it.
    const fs::path full = root_ / fs::path(path).relative_path();
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }

  fs::path root_;
};

TEST_F(HWIDLinuxFilesTest, ReaderReadsBelowItsRoot) {
  Write("/etc/machine-id", " abc\n");
  // Both a root with a trailing slash and one without must reach the same file, which exercises
  // the slash handling in Read.
  for (std::string root : {root_.string(), root_.string() + "/"}) {
    RootedFileReader reader(root);
    auto got = reader.Read("/etc/machine-id");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, " abc\n");  // as it is: trimming is the collector's job
  }
  RootedFileReader reader(root_.string());
  EXPECT_EQ(reader.Read("/etc/hostname").error().Text(),
            "open \"/etc/hostname\": no such file or directory");
  // Opening a directory read-only succeeds, so the failure comes from read (EISDIR), and the
  // message names "read" and not "open".
  EXPECT_EQ(reader.Read("/etc").error().Text(), "read \"/etc\": is a directory");
}

// Unreadable stands for a file that exists but that this user may not read: a folder in its
// place fails the read as a root-only file fails it for anybody else.
const std::string kUnreadable = "/";

TEST_F(HWIDLinuxFilesTest, SourcesComeInAFixedOrderAndAreNeverMixed) {
  struct Case {
    std::string name;
    std::map<std::string_view, std::string> files;
    std::vector<std::string> want;  // empty: the error
  };
  const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  const Case cases[] = {
      {"the machine id alone, trimmed",
       {{kMachineIDPath, " " + id + "\n"},
        {kDbusMachineIDPath, "11111111111111111111111111111112\n"},
        {kHostNamePath, "vm\n"}},
       {"machine-id:" + id}},
      {"no /etc/machine-id: the D-Bus copy",
       {{kMachineIDPath, kUnreadable}, {kDbusMachineIDPath, id}, {kHostNamePath, "gamer-pc\n"}},
       {"machine-id:" + id}},
      {"an uninitialised machine id: the D-Bus copy",
       {{kMachineIDPath, "uninitialized\n"}, {kDbusMachineIDPath, id + "\n"}},
       {"machine-id:" + id}},
      {"no usable machine id: the host name",
       {{kMachineIDPath, "00000000000000000000000000000000\n"},
        {kDbusMachineIDPath, "\n"},
        {kHostNamePath, "gamer-pc\n"}},
       {"host:gamer-pc"}},
      {"nothing usable", {{kMachineIDPath, "uninitialized\n"}, {kHostNamePath, "localhost\n"}}, {}},
      {"a host name of none", {{kHostNamePath, "(none)\n"}}, {}},
      {"nothing readable", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty root, so files from the previous case cannot leak into it.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [path, content] : c.files) {
      // A folder is created at this path instead of a file, so open succeeds and read fails.
      if (content == kUnreadable) {
        fs::create_directories(root_ / fs::path(path).relative_path());
      } else {
        Write(path, content);
      }
    }
    RootedFileReader reader(root_.string());
    auto got = CollectLinuxHWIDParts(reader);
    // An empty `want` means the collector must return exactly NoHardwareIdentifiers().
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), NoHardwareIdentifiers());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Root reads the firmware's serials, other users cannot: what each of them may read must
// not change the identifier, or a run under sudo and the desktop client are two devices.
TEST_F(HWIDLinuxFilesTest, RootAndAnOrdinaryUserGetTheSameParts) {
  const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  const char* root_only[] = {"/sys/class/dmi/id/product_uuid", "/sys/class/dmi/id/board_serial",
                             "/sys/class/dmi/id/product_serial"};
  const struct {
    const char* name;
    std::map<std::string_view, std::string> common;
  } machines[] = {
      {"a machine id", {{kMachineIDPath, id + "\n"}, {kHostNamePath, "gamer-pc\n"}}},
      {"the D-Bus copy", {{kDbusMachineIDPath, id + "\n"}, {kHostNamePath, "gamer-pc\n"}}},
      {"only a host name", {{kHostNamePath, "gamer-pc\n"}}},
  };
  for (const auto& machine : machines) {
    SCOPED_TRACE(machine.name);
    std::vector<std::vector<std::string>> seen;
    // The privileged pass writes readable DMI serials. The ordinary pass puts unreadable folders
    // at the same paths. Both passes must give the same parts.
    for (const bool privileged : {true, false}) {
      fs::remove_all(root_);
      fs::create_directories(root_);
      for (const auto& [path, content] : machine.common) Write(path, content);
      for (const char* path : root_only) {
        if (privileged) {
          Write(path, "4c4c4544-0043-3510-8052-b3c04f4b4e32\n");
        } else {
          fs::create_directories(root_ / fs::path(path).relative_path());
        }
      }
      RootedFileReader reader(root_.string());
      auto got = CollectLinuxHWIDParts(reader);
      ASSERT_TRUE(got.ok()) << got.error().Text();
      seen.push_back(*got);
    }
    // If the collector read the DMI files, the first pass would differ from the second.
    EXPECT_EQ(seen[0], seen[1]);
  }
}

}  // namespace
}  // namespace torvik::platform
