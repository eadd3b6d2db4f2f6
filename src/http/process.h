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

}  // namespace http
