/*
 * Stamps messages with the local time and writes them to standard error with no buffer in between.
 * logLine and logFatal share writeLogLine, which holds one mutex until the whole line is out. The
 * flag that detectJournal sets is a plain bool read without that mutex, so it must be settled
 * before other threads log.
 */
#include "logger.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace http {

std::string formatLogLine(const std::tm& t, std::string_view message) {
  char prefix[32];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ",
                        t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                        t.tm_min, t.tm_sec);
  // snprintf reports what it would have written; keep what it did write.
  const size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof prefix - 1);
  std::string line(prefix, length);
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void loadLocalTimeZone() { tzset(); }

namespace {

bool journalOnStderr = false;  // set once by detectJournal, before any thread

void writeLogLine(std::string_view prefix, std::string_view message) {
  static std::mutex mu;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Built before the lock is taken, so threads wait only for the write. The prefix goes ahead of
  // the date, as a priority mark counts only at the very start of a line.
  const std::string line = std::string(prefix) + formatLogLine(local, message);

  std::lock_guard<std::mutex> lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    // A write may take only part of the line; the loop sends the rest, and starts again after a
    // signal.
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing stderr
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void logLine(std::string_view message) { writeLogLine({}, message); }

bool isJournalStream(const char* value, dev_t device, ino_t inode) {
  if (value == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char end = 0;
  // The trailing %c catches leftovers: "8:12" converts two fields and passes, "8:12x" converts
  // three and is refused.
  if (std::sscanf(value, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
  return dev == static_cast<unsigned long long>(device) && ino == static_cast<unsigned long long>(inode);
}

void detectJournal() {
  struct stat st {};
  const char* stream = std::getenv("JOURNAL_STREAM");
  journalOnStderr = stream != nullptr && ::fstat(STDERR_FILENO, &st) == 0 &&
                    isJournalStream(stream, st.st_dev, st.st_ino);
}

void logFatal(std::string_view message) {
  writeLogLine(journalOnStderr ? "<3>" : "", message);
  std::_Exit(1);
}

}  // namespace http
