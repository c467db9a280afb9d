#include "wg/bind.h"

namespace wg {

const base::Error& closedError() {
  static const base::Error err("use of closed network connection");
  return err;
}

}  // namespace wg
