/*
 * Finds the cgroups that hold this process from two /proc texts, then reads CPU quotas and memory
 * figures from their files. cgroupDirs pairs the process's path in a hierarchy with that
 * hierarchy's mount and lists the directories from its own cgroup up to the mount point.
 * cpuQuotaCpus and CgroupMemoryFiles::open walk such a list and keep the tightest value, since a
 * parent's limit binds its children too. A successful open must come before read, which uses the
 * kept descriptors and returns nothing without them.
 */
#include "cgroup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

namespace http {
namespace {

// A limit this high is v1's way of saying there is none (it prints
// 9223372036854771712); v2 says "max".
constexpr uint64_t kNoLimit = uint64_t{1} << 62;

// The parts are views into `s`, so its text must outlive them. Empty parts are kept: "a,,b" gives
// three, and empty input gives one empty part, never an empty vector.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = s.find(sep, start);
    parts.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool hasOption(std::string_view options, std::string_view option) {
  for (std::string_view o : split(options, ',')) {
    if (o == option) return true;
  }
  return false;
}

// The directory of cgroup `path` under a mount of the hierarchy whose root
// is `root`, and its parents up to the mount point.
void addWithParents(std::vector<CgroupDir>& out, std::string_view mountPoint, std::string_view root,
                    std::string_view path, bool v2) {
  // With root "/box", path "/box/web" and mount point "/mnt", the output is "/mnt/web", then
  // "/mnt". The character after the root must be a slash or the end, so "/boxer" does not count as
  // lying under "/box".
  std::string relative;
  if (root == "/") {
    relative = path;
  } else if (path.substr(0, root.size()) == root &&
             (path.size() == root.size() || path[root.size()] == '/')) {
    relative = path.substr(root.size());
  }  // else the process's cgroup lies outside the mount (a namespace): its top
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  for (;;) {
    out.push_back({std::string(mountPoint) + relative, v2});
    if (relative.empty()) return;
    // Cuts the last component: "/a/b" becomes "/a", then empty, which is the mount point and ends
    // the loop. This relies on a non-empty `relative` starting with a slash.
    relative.resize(relative.rfind('/'));
  }
}

// Reads until end of file, because /proc files do not report their length beforehand. A file that
// cannot be opened gives empty text, which the parsers here turn into no value.
std::string readAll(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

std::optional<uint64_t> preadBytes(int fd) {
  char buf[32];
  // Offset 0 each time lets one open descriptor yield the current value again and again. The
  // longest 64-bit number, 20 digits and a newline, fits the buffer.
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  return parseCgroupBytes(std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<int64_t> parseSigned(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// One cgroup's quota as CPUs, rounded up; nothing when it sets none.
std::optional<unsigned> quotaCpus(const CgroupDir& dir) {
  int64_t quota = -1, period = 0;
  if (dir.v2) {
    // `text` needs a name because the fields in `f` are views into it.
    const std::string text = readAll(dir.path + "/cpu.max");
    const std::vector<std::string_view> f = split(trimmed(text), ' ');
    if (f.size() != 2 || f[0] == "max") return std::nullopt;
    quota = parseSigned(f[0]).value_or(-1);
    period = parseSigned(f[1]).value_or(0);
  } else {
    quota = parseSigned(trimmed(readAll(dir.path + "/cpu.cfs_quota_us"))).value_or(-1);
    period = parseSigned(trimmed(readAll(dir.path + "/cpu.cfs_period_us"))).value_or(0);
  }
  // Covers v1's -1 for no quota as well as files that were missing or did not parse.
  if (quota <= 0 || period <= 0) return std::nullopt;
  // A quota of 150000 in a period of 100000 gives 249999 / 100000 = 2 CPUs; 50000 gives 1.
  return static_cast<unsigned>(std::max<int64_t>(1, (quota + period - 1) / period));
}

}  // namespace

std::vector<CgroupDir> cgroupDirs(std::string_view procSelfCgroup, std::string_view mountinfo,
                                  std::string_view controller) {
  // /proc/self/cgroup: "ID:CONTROLLERS:PATH" per hierarchy; v2 is "0::PATH".
  std::optional<std::string_view> v1Path, v2Path;
  for (std::string_view line : split(procSelfCgroup, '\n')) {
    const size_t a = line.find(':');
    const size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    // Also skips the empty part after the final newline. Only the first two colons separate
    // fields, so a path may itself contain colons.
    if (b == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(a + 1, b - a - 1);
    const std::string_view path = line.substr(b + 1);
    if (line.substr(0, a) == "0" && controllers.empty()) {
      v2Path = path;
    } else if (hasOption(controllers, controller)) {
      v1Path = path;
    }
  }
  // mountinfo: "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [TAGS...] - FSTYPE SOURCE SUPEROPTIONS"
  std::vector<CgroupDir> v1, v2;
  for (std::string_view line : split(mountinfo, '\n')) {
    const std::vector<std::string_view> f = split(line, ' ');
    // Fields 0 to 5 are fixed and the optional tags start at 6, so the search for the dash starts
    // there. With one tag the dash is field 7, the type field 8 and the super options field 10.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 1 >= f.size()) continue;
    const std::string_view fsType = f[dash + 1];
    const std::string_view superOptions = dash + 3 < f.size() ? f[dash + 3] : std::string_view();
    // v1 mounts each set of controllers separately, so the super options tell which mount is
    // wanted. The first match is used; later mounts of the same hierarchy are ignored.
    if (fsType == "cgroup" && v1Path && v1.empty() && hasOption(superOptions, controller)) {
      addWithParents(v1, f[4], f[3], *v1Path, false);
    } else if (fsType == "cgroup2" && v2Path && v2.empty()) {
      addWithParents(v2, f[4], f[3], *v2Path, true);
    }
  }
  v1.insert(v1.end(), v2.begin(), v2.end());
  return v1;
}

std::vector<CgroupDir> cgroupDirsOfThisProcess(std::string_view controller) {
  return cgroupDirs(readAll("/proc/self/cgroup"), readAll("/proc/self/mountinfo"), controller);
}

std::optional<uint64_t> parseCgroupBytes(std::string_view text) {
  text = trimmed(text);
  if (text == "max") return UINT64_MAX;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<uint64_t> memoryStatField(std::string_view text, std::string_view name) {
  for (std::string_view line : split(text, '\n')) {
    // The space after the name keeps "file" from matching a "file_mapped" line.
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ' ') {
      return parseCgroupBytes(line.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

std::optional<unsigned> cpuQuotaCpus(const std::vector<CgroupDir>& dirs) {
  std::optional<unsigned> lowest;
  for (const CgroupDir& dir : dirs) {
    const std::optional<unsigned> cpus = quotaCpus(dir);
    if (cpus && (!lowest || *cpus < *lowest)) lowest = cpus;
  }
  return lowest;
}

void CgroupMemoryFiles::close() {
  for (int* fd : {&usageFd_, &limitFd_, &statFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool CgroupMemoryFiles::open(const std::vector<CgroupDir>& dirs) {
  close();
  // The cgroup with the lowest limit is the one whose limit is reached first.
  uint64_t lowest = kNoLimit;
  for (const CgroupDir& dir : dirs) {
    const std::string limitPath = dir.path + (dir.v2 ? "/memory.max" : "/memory.limit_in_bytes");
    const std::string usagePath = dir.path + (dir.v2 ? "/memory.current" : "/memory.usage_in_bytes");
    const int limitFd = ::open(limitPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (limitFd < 0) continue;
    const std::optional<uint64_t> limit = preadBytes(limitFd);
    // A limit of "max" parses to UINT64_MAX, which is not below the starting value, so that cgroup
    // is passed over. On equal limits the earlier, inner cgroup stays chosen.
    const int usageFd = limit && *limit < lowest ? ::open(usagePath.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    // A trial read of the usage, so that a cgroup is chosen only if both its files give a number.
    if (usageFd < 0 || !preadBytes(usageFd)) {
      ::close(limitFd);
      if (usageFd >= 0) ::close(usageFd);
      continue;
    }
    // Drops the previous choice only now that its replacement is known to be readable. With 512
    // MiB on the child and 256 MiB on the parent, the child's files are closed here.
    close();
    usageFd_ = usageFd;
    limitFd_ = limitFd;
    statFd_ = ::open((dir.path + "/memory.stat").c_str(), O_RDONLY | O_CLOEXEC);  // usage as read without it
    v2_ = dir.v2;
    lowest = *limit;
  }
  return isOpen();
}

std::optional<MemoryReading> CgroupMemoryFiles::read() const {
  if (!isOpen()) return std::nullopt;
  const std::optional<uint64_t> usage = preadBytes(usageFd_);
  // Read afresh so that a limit changed at run time is seen; the choice of cgroup stays as open
  // made it.
  const std::optional<uint64_t> limit = preadBytes(limitFd_);
  if (!usage || !limit) return std::nullopt;
  MemoryReading r{.usage = *usage, .limit = *limit >= kNoLimit ? UINT64_MAX : *limit};
  // Page cache matters only near the limit; below it memory.stat, a larger
  // file than the usage, is not read.
  if (statFd_ >= 0 && r.limit != UINT64_MAX && r.usage >= r.limit / 100 * 60) {
    // The 60 percent threshold divides before it multiplies, so that a large limit cannot
    // overflow: 1000000 gives 10000, then 600000.
    char buf[8192];
    const ssize_t n = ::pread(statFd_, buf, sizeof buf, 0);
    if (n > 0) {
      // v1's total_ fields include the cgroup's children, as its usage does.
      const std::string_view text(buf, static_cast<size_t>(n));
      for (const char* name : {"active_file", "inactive_file"}) {
        const std::string field = v2_ ? name : std::string("total_") + name;
        r.reclaimable += memoryStatField(text, field).value_or(0);
      }
      // The two files are read at different moments, so the sum can exceed the usage; the cap
      // keeps usage minus reclaimable from wrapping below zero.
      r.reclaimable = std::min(r.reclaimable, r.usage);
    }
  }
  return r;
}

}  // namespace http
