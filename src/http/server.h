#pragma once

#include <string_view>

#include "error.h"
#include "router.h"

namespace http {

// Opens a TCP listener on `address` (":" followed by a port number or service
// name, on every local address) and serves HTTP/1.x on it through `router`,
// with one event loop per available core. Blocks for the life of the process
// and returns only with the error that stopped it (the listener could not be
// opened, or accepting failed for good). It only serves: the process's
// set-up (signals, time zone, limits) is start-up's, done before.
Error listenAndServe(std::string_view address, const Router& router = defaultRouter());

}  // namespace http
