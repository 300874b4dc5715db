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

TEST(HWIDLinuxTest, TellsFirmwarePlaceholdersFromValues) {
  const char* junk[] = {
      "",
      " \n",
      "None",
      "Not Specified",
      "not specified\n",
      "Not Applicable",
      "Not Available",
      "N/A",
      "Unknown",
      "To be filled by O.E.M.",
      "To Be Filled By O.E.M.",
      "To Be Filled By OEM",
      "Default string",
      "System Serial Number",
      "Base Board Serial Number",
      "Chassis Serial Number",
      "Serial",
      "0123456789",
      "123456789",
      "0",
      "00000000-0000-0000-0000-000000000000",
      "ffffffff-ffff-ffff-ffff-ffffffffffff",
      "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
      "03000200-0400-0500-0006-000700080009",
      "XXXXXXXXXX",
      "..........",
  };
  for (const char* value : junk) EXPECT_FALSE(IsMeaningfulDMIValue(value)) << value;

  const char* good[] = {
      "4c4c4544-0043-3510-8052-b3c04f4b4e32", "PM1A2B3C4D5E\n",    "/7XK1P12/CNFCW0012300AB/",
      "00000000-0000-0000-0000-000000000001", "Not Specified Yet",
  };
  for (const char* value : good) EXPECT_TRUE(IsMeaningfulDMIValue(value)) << value;
}

// A folder standing in for the file system root.
class HWIDLinuxFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "hwid_linux_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(std::string_view path, std::string_view content) {
    const fs::path full = root_ / fs::path(path).relative_path();
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
  }

  fs::path root_;
};

TEST_F(HWIDLinuxFilesTest, ReaderReadsBelowItsRoot) {
  Write("/etc/machine-id", " abc\n");
  for (std::string root : {root_.string(), root_.string() + "/"}) {
    RootedFileReader reader(root);
    auto got = reader.Read("/etc/machine-id");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, " abc\n");  // as it is: trimming is the collector's job
  }
  RootedFileReader reader(root_.string());
  EXPECT_EQ(reader.Read("/etc/hostname").error().Text(),
            "open \"/etc/hostname\": no such file or directory");
  EXPECT_EQ(reader.Read("/etc").error().Text(), "read \"/etc\": is a directory");
}

TEST_F(HWIDLinuxFilesTest, SourcesComeInAFixedOrderAndAreNeverMixed) {
  struct Case {
    std::string name;
    std::map<std::string_view, std::string> files;  // a value of "/" makes a folder: unreadable
    std::vector<std::string> want;                  // empty: the error
  };
  const std::string uuid = "4c4c4544-0043-3510-8052-b3c04f4b4e32";
  const std::string id = "3d1219c7c4c5404aaa1f6d2a48adfda4";
  const Case cases[] = {
      {"the DMI values, not the machine id",
       {{kProductUUIDPath, uuid + "\n"},
        {kBoardSerialPath, " /7XK1P12/CNFCW0012300AB/ \n"},
        {kMachineIDPath, id + "\n"},
        {kHostNamePath, "vm\n"}},
       {uuid, "/7XK1P12/CNFCW0012300AB/"}},
      {"a placeholder UUID is left out",
       {{kProductUUIDPath, "03000200-0400-0500-0006-000700080009\n"},
        {kBoardSerialPath, "PM1A2B3C4D5E\n"},
        {kMachineIDPath, id + "\n"}},
       {"PM1A2B3C4D5E"}},
      {"DMI placeholders: the machine id and the host name",
       {{kProductUUIDPath, "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n"},
        {kBoardSerialPath, "To be filled by O.E.M.\n"},
        {kMachineIDPath, id + "\n"},
        {kDbusMachineIDPath, "11111111111111111111111111111112\n"},
        {kHostNamePath, "vm\n"}},
       {"machine-id:" + id, "host:vm"}},
      {"DMI unreadable, no /etc/machine-id: the D-Bus copy",
       {{kProductUUIDPath, "/"},
        {kBoardSerialPath, "/"},
        {kDbusMachineIDPath, id},
        {kHostNamePath, "gamer-pc\n"}},
       {"machine-id:" + id, "host:gamer-pc"}},
      {"an uninitialised machine id: the host name alone",
       {{kMachineIDPath, "uninitialized\n"}, {kHostNamePath, "gamer-pc\n"}},
       {"host:gamer-pc"}},
      {"a machine id without a host name",
       {{kMachineIDPath, id + "\n"}, {kHostNamePath, "(none)\n"}},
       {"machine-id:" + id}},
      {"nothing usable",
       {{kBoardSerialPath, "None\n"},
        {kMachineIDPath, "00000000000000000000000000000000\n"},
        {kHostNamePath, "localhost\n"}},
       {}},
      {"nothing readable", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [path, content] : c.files) {
      if (content == "/") {
        fs::create_directories(root_ / fs::path(path).relative_path());
      } else {
        Write(path, content);
      }
    }
    RootedFileReader reader(root_.string());
    auto got = CollectLinuxHWIDParts(reader);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), NoHardwareIdentifiers());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace torvik::platform
