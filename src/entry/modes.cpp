// The ways of running whose work lives in subsystems not part of this build
// yet: each checks what it can and reports its failure in its own terms.
#include "entry/program.h"

namespace entry {

int runRemoveDriver() {
  complain("driver_failed: the interface driver is not available in this build");
  return 1;
}

}  // namespace entry
