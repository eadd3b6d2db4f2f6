#pragma once

namespace http {

// Process-wide settings that start-up makes once, before serving.

// Raises the soft limit on open files to the hard one. Service managers start
// a process with a low soft limit (systemd: 1,024, under a hard one of
// 524,288), and every connection is a descriptor: serve by what the host
// allows. Nothing changes where the call is refused; running out is then
// handled as ever, by pausing accepts.
void raiseDescriptorLimit();

// Buffers of 128 KiB and more (a long target, its answer, a slow peer's
// unsent answers) come from mmap and go back to the system once freed. glibc would
// otherwise raise this threshold after the first such free and keep later
// ones in its heap, where they stay after the peers that caused them leave.
void returnLargeBuffersToTheSystem();

// One malloc arena for the whole process. glibc gives each thread that
// allocates an arena of its own (up to eight per core), and an arena keeps
// the pages peers made it grow: with one loop per core, what stays after a
// crowd has gone grows with the cores. No request allocates, so the lock of
// one shared arena costs the hot path nothing. Called before any thread starts.
void useOneMallocArena();

}  // namespace http
