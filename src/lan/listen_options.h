// Socket options of the responder's TCP listener that differ by platform.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace lan {

// Lets the listener bind its port again while connections it closed linger.
void allowRebind(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec);

}  // namespace lan
