#include "lan/listen_options.h"

namespace lan {

// Connections the responder closes after their deadline stay in TIME_WAIT on
// this side; without SO_REUSEADDR a restarted responder could not bind.
void allowRebind(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec) {
  a.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

}  // namespace lan
