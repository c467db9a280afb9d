// Driver removal (-remove-driver): removes the interface driver when no
// adapter uses it. The driver library's progress lines go to standard error
// as "brisel: wintun: " lines without date and time.
#include "entry/program.h"
#include "system/driver.h"

namespace entry {

int runRemoveDriver() {
  sys::setDriverLog("brisel: wintun: ", false);
  const base::Error err = sys::removeDriver();
  if (!err) return 0;
  if (err.is(sys::driverHasAdapterError())) {
    complain("driver_busy: " + err.text());
    return 2;
  }
  complain("driver_failed: " + err.text());
  return 1;
}

}  // namespace entry
