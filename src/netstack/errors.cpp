#include "netstack/errors.h"

#include <boost/asio/error.hpp>

namespace netstack::detail {

boost::system::error_code toCode(err_t err, bool connecting) {
  namespace e = boost::asio::error;
  switch (err) {
    case ERR_OK:
      return {};
    case ERR_MEM:
    case ERR_BUF:
      return e::no_buffer_space;
    case ERR_TIMEOUT:
      return e::timed_out;
    case ERR_RTE:
      return e::network_unreachable;
    case ERR_INPROGRESS:
      return e::in_progress;
    case ERR_WOULDBLOCK:
      return e::would_block;
    case ERR_USE:
      return e::address_in_use;
    case ERR_ALREADY:
      return e::already_started;
    case ERR_ISCONN:
      return e::already_connected;
    case ERR_CONN:
    case ERR_CLSD:
      return e::not_connected;
    case ERR_IF:
      return e::network_down;
    case ERR_ABRT:
      return e::connection_aborted;
    case ERR_RST:
      return connecting ? e::connection_refused : e::connection_reset;
    case ERR_VAL:
    case ERR_ARG:
    default:
      return e::invalid_argument;
  }
}

base::Error toError(err_t err, bool connecting) {
  if (err == ERR_OK) return {};
  return errorOf(toCode(err, connecting));
}

base::Error errorOf(boost::system::error_code ec) { return base::Error::fromCode(ec); }

}  // namespace netstack::detail
