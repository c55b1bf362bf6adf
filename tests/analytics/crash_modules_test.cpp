// Where the crash hook says a fault lies: the executable mappings read from
// /proc/self/maps before any crash, looked up without the loader.
#include <gtest/gtest.h>

#include "analytics/panic_report.h"

namespace nolm::analytics {
namespace {

TEST(CrashModules, ExecutableMappingsOfFilesWithTheLoadBaseOfTheirFile) {
  const std::string maps =
      "55d0a0000000-55d0a0010000 r--p 00000000 08:01 100 /usr/bin/nolm-serve\n"
      "55d0a0010000-55d0a0200000 r-xp 00010000 08:01 100 /usr/bin/nolm-serve\n"
      "7f0000000000-7f0000028000 r--p 00000000 08:01 200 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f0000028000-7f00001bd000 r-xp 00028000 08:01 200 /usr/lib/x86_64-linux-gnu/libc.so.6\n"
      "7f0000300000-7f0000301000 r-xp 00000000 00:00 0 \n"
      "7f0000400000-7f0000500000 rw-p 00000000 00:00 0 [heap]\n"
      "7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0 [vdso]\n"
      "7f0000600000-7f0000610000 r-xp 00004000 08:01 300 /opt/lone.so\n";
  auto modules = crash_modules_from_maps(maps);
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules[0].name, "nolm-serve");
  EXPECT_EQ(modules[1].name, "libc.so.6");
  struct Case {
    std::uintptr_t pc;
    std::optional<std::string> location;
  };
  for (const Case& c : std::vector<Case>{
           {0x55d0a0010abc, "nolm-serve+0x10abc"},
           {0x7f0000030000, "libc.so.6+0x30000"},
           // No mapping at offset 0 seen: the range's start less its offset.
           {0x7f0000600010, "lone.so+0x4010"},
           {0x55d0a0000010, std::nullopt},  // not executable
           {0x7f0000300010, std::nullopt},  // no file
           {0x55d0a0200000, std::nullopt},  // one past the end
       }) {
    EXPECT_EQ(crash_location(modules, c.pc), c.location) << std::hex << c.pc;
  }
}

}  // namespace
}  // namespace nolm::analytics
