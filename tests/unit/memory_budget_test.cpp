#include "http/cgroup.h"
#include "http/memory_budget.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using http::CgroupDir;
using http::MemoryBudget;

// What this process's cgroup files say on the hosts and containers the agent
// runs on.
TEST(MemoryCgroupDirs, FromProcSelfCgroupAndMountinfo) {
  const std::string v1Mount =
      "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
  const std::string v2Mount = "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  const std::string v2Only = "30 24 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
  const struct {
    const char* name;
    std::string procSelfCgroup;
    std::string mountinfo;
    std::vector<CgroupDir> expected;
  } cases[] = {
      {"hybrid host: v1 memory, then the v2 hierarchy",
       "4:memory:/a/b\n1:cpu:/\n0::/\n", v1Mount + v2Mount,
       {{"/sys/fs/cgroup/memory/a/b", false},
        {"/sys/fs/cgroup/memory/a", false},
        {"/sys/fs/cgroup/memory", false},
        {"/sys/fs/cgroup/unified", true}}},
      {"v1 container: its own cgroup is the mount's root",
       "4:memory:/libpod_parent/libpod-1\n",
       "600 590 0:32 /libpod_parent/libpod-1 /sys/fs/cgroup/memory ro,nosuid - cgroup cgroup rw,memory\n",
       {{"/sys/fs/cgroup/memory", false}}},
      {"v2 host with a nested cgroup", "0::/system.slice/qir-agent.service\n", v2Only,
       {{"/sys/fs/cgroup/system.slice/qir-agent.service", true},
        {"/sys/fs/cgroup/system.slice", true},
        {"/sys/fs/cgroup", true}}},
      {"v2 container with a cgroup namespace", "0::/\n", v2Only, {{"/sys/fs/cgroup", true}}},
      {"cgroup outside the mount: the mount's top", "0::/../../x\n",
       "30 24 0:26 /kubepods/pod1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n", {{"/sys/fs/cgroup", true}}},
      {"optional mount tags before the separator", "0::/a\n",
       "30 24 0:26 / /sys/fs/cgroup rw shared:4 master:1 - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/a", true}, {"/sys/fs/cgroup", true}}},
      {"no memory controller in v1, no v2 line", "1:cpu:/\n", v1Mount, {}},
      {"nothing mounted", "0::/a\n", "", {}},
      {"empty files", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(http::cgroupDirs(c.procSelfCgroup, c.mountinfo, "memory"), c.expected);
  }
}

TEST(MemoryCgroupBytes, Parsed) {
  const struct {
    const char* text;
    std::optional<uint64_t> expected;
  } cases[] = {
      {"67108864\n", 67108864},        {"max\n", UINT64_MAX}, {"0", 0},
      {"9223372036854771712\n", 9223372036854771712ull}, {"", std::nullopt},
      {"\n", std::nullopt},            {"12a\n", std::nullopt}, {"-1\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http::parseCgroupBytes(c.text), c.expected);
  }
}

// Cgroup directories made of plain files, as the kernel shows them.
class FakeCgroups {
 public:
  FakeCgroups() {
    char dir[] = "/tmp/qir-cgroup-test.XXXXXX";
    root_ = ::mkdtemp(dir);
  }
  ~FakeCgroups() { std::filesystem::remove_all(root_); }
  // A directory with the given files ({name, contents}); a null contents
  // leaves the file out.
  CgroupDir dir(const std::string& name, bool v2, const char* limit, const char* usage) {
    const std::string path = root_ + "/" + name;
    std::filesystem::create_directories(path);
    if (limit) std::ofstream(path + (v2 ? "/memory.max" : "/memory.limit_in_bytes")) << limit;
    if (usage) std::ofstream(path + (v2 ? "/memory.current" : "/memory.usage_in_bytes")) << usage;
    return {path, v2};
  }
  void write(const CgroupDir& d, const char* file, const char* contents) {
    std::ofstream(d.path + "/" + file) << contents;
  }

 private:
  std::string root_;
};

TEST(MemoryBudget, ReadsTheLowestLimitOverTheProcess) {
  const struct {
    const char* name;
    std::vector<std::tuple<bool, const char*, const char*>> dirs;  // v2, limit, usage; own cgroup first
    bool limited;
    uint64_t limit, usage;
  } cases[] = {
      {"v2 limit", {{true, "67108864\n", "1048576\n"}}, true, 67108864, 1048576},
      {"v1 limit", {{false, "67108864\n", "2097152\n"}}, true, 67108864, 2097152},
      {"v2 max: no limit", {{true, "max\n", "1048576\n"}}, false, 0, 0},
      {"v1 unlimited", {{false, "9223372036854771712\n", "1048576\n"}}, false, 0, 0},
      {"a parent's limit is lower", {{true, "max\n", "5\n"}, {true, "1000000\n", "7\n"}}, true, 1000000, 7},
      {"the own limit is lower", {{true, "1000\n", "5\n"}, {true, "1000000\n", "7\n"}}, true, 1000, 5},
      {"no usage file: that cgroup is passed over", {{true, "1000\n", nullptr}, {true, "5000\n", "9\n"}}, true,
       5000, 9},
      {"no limit file", {{true, nullptr, "5\n"}}, false, 0, 0},
      {"no files at all", {{true, nullptr, nullptr}}, false, 0, 0},
      {"unreadable limit", {{true, "lots\n", "5\n"}}, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCgroups cgroups;
    std::vector<CgroupDir> dirs;
    for (const auto& [v2, limit, usage] : c.dirs) {
      dirs.push_back(cgroups.dir("d" + std::to_string(dirs.size()), v2, limit, usage));
    }
    MemoryBudget budget;
    budget.open(dirs);
    EXPECT_EQ(budget.limited(), c.limited);
    EXPECT_EQ(budget.limit(), c.limit);
    EXPECT_EQ(budget.usage(), c.usage);
    EXPECT_FALSE(budget.needsRoom());
    EXPECT_TRUE(budget.take(1));
  }
  MemoryBudget missing;
  missing.open({{"/nonexistent/qir-agent", true}});
  EXPECT_FALSE(missing.limited());
}

TEST(MemoryBudget, RereadsItsOpenFiles) {
  FakeCgroups cgroups;
  const CgroupDir d = cgroups.dir("c", true, "1000000\n", "100\n");
  MemoryBudget budget;
  budget.open({d});
  ASSERT_TRUE(budget.limited());
  cgroups.write(d, "memory.current", "850000\n");
  cgroups.write(d, "memory.max", "2000000\n");
  EXPECT_TRUE(budget.poll());
  EXPECT_EQ(budget.usage(), 850000u);
  EXPECT_EQ(budget.limit(), 2000000u);
  cgroups.write(d, "memory.max", "max\n");  // lifted while serving
  EXPECT_TRUE(budget.poll());
  EXPECT_FALSE(budget.needsRoom());
  EXPECT_TRUE(budget.take(1u << 30));
}

// The process was moved to another cgroup and its old one removed: reading
// fails, and the budget finds the cgroup again rather than keep its last
// reading for good. Where nothing limits it any more, it limits nothing.
TEST(MemoryBudget, FailedReadingFindsTheCgroupAgain) {
  FakeCgroups cgroups;
  const CgroupDir own = cgroups.dir("own", true, "1000000\n", "950000\n");
  const CgroupDir parent = cgroups.dir("parent", true, "50000000\n", "35000\n");
  MemoryBudget budget;
  budget.open({own, parent});
  ASSERT_EQ(budget.limit(), 1000000u);
  EXPECT_TRUE(budget.needsRoom());
  // A removed cgroup's open files fail to read (ENODEV); plain files are
  // made to fail by what they hold.
  cgroups.write(own, "memory.current", "gone\n");
  EXPECT_TRUE(budget.poll());
  EXPECT_EQ(budget.limit(), 50000000u);
  EXPECT_EQ(budget.usage(), 35000u);
  EXPECT_FALSE(budget.needsRoom()) << "a reading that is low again ends the pressure at once";
  cgroups.write(parent, "memory.current", "gone\n");
  EXPECT_FALSE(budget.poll());
  EXPECT_FALSE(budget.limited());
  EXPECT_TRUE(budget.take(uint64_t{1} << 40));
}

// Page cache counts in a cgroup's usage but is reclaimed before an OOM kill:
// near the limit, the file pages, active and inactive, are taken off the
// reading.
TEST(MemoryBudget, TakesFileCacheOffNearTheLimit) {
  const char* v2Stat = "anon 4096\nfile 900000\nactive_file 600000\ninactive_file 200000\n";
  const char* v1Stat =
      "cache 900000\nactive_file 1\ninactive_file 1\ntotal_cache 900000\ntotal_active_file 600000\n"
      "total_inactive_file 200000\n";
  const struct {
    const char* name;
    bool v2;
    const char* usage;
    const char* stat;  // null: no memory.stat
    uint64_t expected;
  } cases[] = {
      {"v2, near the limit: active cache too", true, "950000\n", v2Stat, 150000},
      {"v1 counts the children's cache too", false, "950000\n", v1Stat, 150000},
      {"only active cache", true, "950000\n", "active_file 800000\n", 150000},
      {"at 60 %", true, "800000\n", v2Stat, 0},
      {"below 60 %: not read", true, "599999\n", v2Stat, 599999},
      {"no memory.stat", true, "950000\n", nullptr, 950000},
      {"no such field", true, "950000\n", "anon 4096\n", 950000},
      {"a field whose name only begins the same", true, "950000\n", "inactive_file_x 800000\n", 950000},
      {"unreadable value", true, "950000\n", "inactive_file lots\n", 950000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCgroups cgroups;
    const CgroupDir d = cgroups.dir("c", c.v2, "1000000\n", c.usage);
    if (c.stat) cgroups.write(d, "memory.stat", c.stat);
    MemoryBudget budget;
    budget.open({d});
    ASSERT_TRUE(budget.limited());
    EXPECT_EQ(budget.usage(), c.expected);
  }
}

// The marks, as readings, takes and gives come in: new connections make room
// from 80 %; a take past 90 % is refused and takes nothing; what was taken
// and given back since the last reading counts at once.
TEST(MemoryBudget, Marks) {
  constexpr uint64_t kLimit = 1000000;
  const struct {
    const char* step;
    std::optional<uint64_t> reading;  // a new usage read
    int64_t taken;                    // then taken anyway (> 0) or given back (< 0)
    bool needsRoom;
    uint64_t grantable;  // then a take of this much succeeds, one byte more does not
  } steps[] = {
      {"at rest", 100000, 0, false, 800000},
      {"below the room mark", 799000, 0, false, 101000},
      {"connections accepted up to the room mark", std::nullopt, 1000, true, 100000},
      {"given back below it", std::nullopt, -1001, false, 101001},
      {"a reading at the room mark", 800000, 0, true, 100000},
      {"a low reading ends it at once", 500000, 0, false, 400000},
      {"at the refusal mark", 900000, 0, true, 0},
      {"past the limit", 1200000, 0, true, 0},
  };
  MemoryBudget budget;
  EXPECT_FALSE(budget.needsRoom()) << "no reading: no limit";
  EXPECT_TRUE(budget.take(uint64_t{1} << 40));
  budget.give(uint64_t{1} << 40);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    if (s.reading) budget.setReading(*s.reading, kLimit);
    if (s.taken > 0) budget.takeAnyway(static_cast<uint64_t>(s.taken));
    if (s.taken < 0) budget.give(static_cast<uint64_t>(-s.taken));
    EXPECT_EQ(budget.needsRoom(), s.needsRoom);
    const uint64_t usage = budget.usage();
    EXPECT_FALSE(budget.take(s.grantable + 1));
    EXPECT_EQ(budget.usage(), usage) << "a refused take takes nothing";
    if (s.grantable > 0) {
      EXPECT_TRUE(budget.take(s.grantable));
      EXPECT_FALSE(budget.take(1));
      budget.give(s.grantable);
      EXPECT_EQ(budget.usage(), usage) << "given back";
    }
  }
}

// Short connections that come and go between two readings each take and give
// back their share: the count comes back to where it was, rather than creep
// up until new connections make room for nothing.
TEST(MemoryBudget, ConnectionsThatComeAndGoLeaveNothingCounted) {
  MemoryBudget budget;
  budget.setReading(740000, 1000000);
  for (int i = 0; i < 10000; ++i) {
    budget.takeAnyway(MemoryBudget::kConnectionBytes);
    budget.give(MemoryBudget::kConnectionBytes);
  }
  EXPECT_EQ(budget.usage(), 740000u);
  EXPECT_FALSE(budget.needsRoom());
}

// What is to be written later (an answer being built, a slow peer's socket
// buffers) stays counted on top of every reading until it is given back: a
// reading made before the bytes are written must not hide them. What is
// written at once is in the next reading, and counted once.
TEST(MemoryBudget, WhatIsWrittenLaterStaysCountedOverReadings) {
  MemoryBudget budget;
  budget.setReading(100000, 10000000);
  ASSERT_TRUE(budget.take(8000, MemoryBudget::Fill::Later));
  ASSERT_TRUE(budget.take(3000));
  EXPECT_EQ(budget.usage(), 111000u);
  budget.setReading(103000, 10000000);  // the 3000 are written; the 8000 not yet
  EXPECT_EQ(budget.usage(), 111000u);
  budget.setReading(111000, 10000000);  // now they are, too: counted twice until given back
  EXPECT_EQ(budget.usage(), 119000u);
  budget.give(8000, MemoryBudget::Fill::Later);
  EXPECT_EQ(budget.usage(), 111000u);
  budget.setReading(103000, 10000000);  // gone from the cgroup too
  EXPECT_EQ(budget.usage(), 103000u);
  budget.give(3000);
  EXPECT_EQ(budget.usage(), 100000u);
}

TEST(CgroupCpuQuota, CpusRoundedUpLowestOverTheHierarchy) {
  const struct {
    const char* name;
    std::vector<std::tuple<bool, const char*, const char*>> dirs;  // v2; cpu.max or v1 quota, period
    std::optional<unsigned> expected;
  } cases[] = {
      {"v2 one CPU", {{true, "100000 100000\n", nullptr}}, 1u},
      {"v2 half a CPU: one loop", {{true, "50000 100000\n", nullptr}}, 1u},
      {"v2 two and a half: three", {{true, "250000 100000\n", nullptr}}, 3u},
      {"v2 no quota", {{true, "max 100000\n", nullptr}}, std::nullopt},
      {"v2 the parent's is lower", {{true, "max 100000\n", nullptr}, {true, "200000 100000\n", nullptr}}, 2u},
      {"v1 quota", {{false, "150000\n", "100000\n"}}, 2u},
      {"v1 none", {{false, "-1\n", "100000\n"}}, std::nullopt},
      {"no files", {{true, nullptr, nullptr}}, std::nullopt},
      {"garbage", {{true, "lots 100000\n", nullptr}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCgroups cgroups;
    std::vector<CgroupDir> dirs;
    for (const auto& [v2, first, second] : c.dirs) {
      const CgroupDir d = cgroups.dir("d" + std::to_string(dirs.size()), v2, nullptr, nullptr);
      if (v2 && first) cgroups.write(d, "cpu.max", first);
      if (!v2 && first) cgroups.write(d, "cpu.cfs_quota_us", first);
      if (!v2 && second) cgroups.write(d, "cpu.cfs_period_us", second);
      dirs.push_back(d);
    }
    EXPECT_EQ(http::cpuQuotaCpus(dirs), c.expected);
  }
}

}  // namespace
