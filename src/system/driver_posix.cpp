// This platform has no interface driver to remove.
#include "system/driver.h"

namespace sys {

base::Error removeDriver() {
  return base::Error("the interface driver is not available in this build");
}

}  // namespace sys
