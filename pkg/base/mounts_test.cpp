#include "pkg/base/mounts.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quenlor::base {
namespace {

TEST(MountInfo, FieldsEscapesAndOptionalFields) {
  const std::string text =
      "26 32 0:24 / /proc rw,relatime - proc proc rw\n"
      // Optional fields before the dash; a space and a backslash escaped.
      "40 32 8:1 /sub /media/my\\040disk\\134x rw shared:1 master:2 - ext4 /dev/sda1 rw,errors=remount-ro\n"
      "41 32 0:50 / /merged rw - overlay overlay rw,lowerdir=/l\\040a:/l2,upperdir=/u,workdir=/w\n"
      // An escape cut short and a backslash before no digits stay as they are.
      "42 32 0:51 / /odd\\04x\\ rw - tmpfs tmpfs rw\n"
      "malformed line without a dash\n"
      "43 32 0:52 / /short rw - tmpfs\n"
      "\n";
  const auto mounts = ParseMountInfo(text);
  ASSERT_EQ(mounts.size(), 4u);
  EXPECT_EQ(mounts[0].target, "/proc");
  EXPECT_EQ(mounts[0].fstype, "proc");
  EXPECT_EQ(mounts[1].root, "/sub");
  EXPECT_EQ(mounts[1].target, "/media/my disk\\x");
  EXPECT_EQ(mounts[1].mount_options, "rw");
  EXPECT_EQ(mounts[1].fstype, "ext4");
  EXPECT_EQ(mounts[1].source, "/dev/sda1");
  EXPECT_EQ(mounts[1].super_options, "rw,errors=remount-ro");
  EXPECT_EQ(mounts[2].fstype, "overlay");
  EXPECT_EQ(mounts[2].super_options, "rw,lowerdir=/l a:/l2,upperdir=/u,workdir=/w");
  EXPECT_EQ(mounts[3].target, "/odd\\04x\\");
}

TEST(MountInfo, ThisProcessesTableHasTheRoot) {
  const auto mounts = MountPoints();
  EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(), [](const MountEntry& m) { return m.target == "/"; }));
  EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(), [](const MountEntry& m) { return m.target == "/proc"; }));
}

}  // namespace
}  // namespace quenlor::base
