#pragma once

namespace http {

// Makes SIGINT, SIGHUP and SIGTERM end the process at once, the way their
// default action does, also where that default is ignored (PID 1 in a
// container): the handler restores the default action and raises the signal
// again; as PID 1, or if the process survives that, it exits with status
// 128 + signal.
void installTerminationHandlers();

// A write to a peer that has gone must be an error for that connection, not
// a SIGPIPE that ends the process.
void ignoreBrokenPipes();

}  // namespace http
