/*
 * Builds the text of a failed operation's error; both overloads put the operation, network and
 * address first, then append either a call name with its errno text or an existing error's
 * message.
 */
#include "error.h"

#include <cstring>

namespace http {

Error sysError(std::string_view op, std::string_view net, std::string_view addr,
               std::string_view call, int errnum) {
  std::string text;
  text.append(op).append(" ").append(net).append(" ").append(addr);
  text.append(": ").append(call).append(": ").append(std::strerror(errnum));
  return Error(std::move(text));
}

Error sysError(std::string_view op, std::string_view net, std::string_view addr, const Error& cause) {
  std::string text;
  text.append(op).append(" ").append(net).append(" ").append(addr).append(": ").append(cause.message());
  return Error(std::move(text));
}

}  // namespace http
