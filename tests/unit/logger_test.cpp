/*
 * Checks the two text functions of the logger: one puts a timestamp before a message and ends the
 * line, the other compares a "device:inode" string with a given pair of numbers. Both are driven
 * by tables of input and expected result, and one more case formats extreme time fields in a child
 * process that reports through its exit status.
 */
#include "http/logger.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

// std::tm counts years from 1900 and months from 0, so 2026 and 1 are stored as 126 and 0.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FormatLogLine, Table) {
  struct Row {
    std::string name;
    std::tm time;
    std::string message;
    std::string want;
  } rows[] = {
      {"line feed added", at(2026, 1, 2, 3, 4, 5), "msg", "2026/01/02 03:04:05 msg\n"},
      {"existing line feed kept", at(2026, 1, 2, 3, 4, 5), "msg\n", "2026/01/02 03:04:05 msg\n"},
      {"only the last line feed counts", at(2026, 1, 2, 3, 4, 5), "a\nb", "2026/01/02 03:04:05 a\nb\n"},
      {"empty message", at(2026, 1, 2, 3, 4, 5), "", "2026/01/02 03:04:05 \n"},
      {"two-digit fields", at(1999, 12, 31, 23, 59, 58), "Listening on [::]:8082",
       "1999/12/31 23:59:58 Listening on [::]:8082\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(http::formatLogLine(row.time, row.message), row.want);
  }
}

// Out-of-range fields print longer than the usual 20 bytes; the line must be
// built from what was formatted, not from bytes beyond the prefix buffer.
void formatOutOfRangeAndExit() {
  std::tm t = at(1900, 1, 1, 0, 0, 0);
  // INT_MIN takes 11 characters in decimal, against two for a normal field.
  t.tm_mday = t.tm_hour = t.tm_min = INT_MIN;
  const std::string line = http::formatLogLine(t, "msg");
  // The size test comes first because size() - 4 would wrap around on a shorter line.
  const bool ok = line.size() > 4 && line.ends_with("msg\n") &&
                  line.substr(0, line.size() - 4).find_first_not_of("0123456789-/: ") == std::string::npos;
  // Ends the child without running atexit handlers or static destructors.
  std::_Exit(ok ? 0 : 1);
}

// In a child process, so that a sanitizer abort fails this test alone.
TEST(FormatLogLineDeathTest, OutOfRangeFieldsStayInBounds) {
  EXPECT_EXIT(formatOutOfRangeAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

TEST(IsJournalStream, Table) {
  struct Row {
    const char* name;
    const char* value;
    bool want;
  } rows[] = {
      {"device and inode of standard error", "2049:123456", true},
      {"another inode", "2049:123457", false},
      {"another device", "2050:123456", false},
      {"unset", nullptr, false},
      {"empty", "", false},
      {"no colon", "2049123456", false},
      {"trailing text", "2049:123456x", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The pair stays fixed, so each row varies only the string.
    EXPECT_EQ(http::isJournalStream(row.value, 2049, 123456), row.want);
  }
}

}  // namespace
