// The stack's errors: lwIP's error numbers as the system error codes that
// Asio and Beast expect, and the error of a closed stack or socket.
#pragma once

#include <boost/system/error_code.hpp>

#include "base/error.h"
#include "lwip/err.h"

namespace netstack::detail {

// The error code for an lwIP error; `connecting` turns a reset into a refusal.
boost::system::error_code toCode(err_t err, bool connecting = false);
base::Error toError(err_t err, bool connecting = false);
// An error value that keeps `ec` findable.
base::Error errorOf(boost::system::error_code ec);

}  // namespace netstack::detail
