#include "lan/listen_options.h"

namespace lan {

// Windows binds a listener despite lingering connections, and its
// SO_REUSEADDR would let another process bind the same port: nothing to set.
void allowRebind(boost::asio::ip::tcp::acceptor&, boost::system::error_code& ec) { ec.clear(); }

}  // namespace lan
