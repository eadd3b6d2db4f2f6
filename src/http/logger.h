#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>

namespace http {

// Formats one log line: "YYYY/MM/DD HH:MM:SS " + message, ending in exactly
// one line feed (added when the message lacks one).
std::string formatLogLine(const std::tm& localTime, std::string_view message);

// Writes one line to standard error with the local date and time in front.
// Each line goes out in a single write, serialised across threads, so lines
// from different threads never interleave.
void logLine(std::string_view message);

// Reads the local time zone (TZ or /etc/localtime) now. The C library reads
// it on first use and never again, so a first use after the process has run
// out of descriptors would stamp every later line in UTC: call this before
// serving.
void loadLocalTimeZone();

// Whether $JOURNAL_STREAM ("<device>:<inode>", in decimal, as systemd sets
// it) names the file that standard error is, `device` and `inode` being
// what fstat(2) says of it.
bool isJournalStream(const char* journalStream, dev_t device, ino_t inode);

// Looks, once at start, before any log line, whether standard error is
// connected to the journal. If it is, the fatal line goes out with the
// syslog prefix "<3>" (priority err), which journald takes off the text
// and keeps as the line's priority; elsewhere the line is written as ever.
void detectJournal();

// Logs the line and ends the process with status 1 at once, without clean-up.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace http
