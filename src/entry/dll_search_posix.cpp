#include "entry/dll_search.h"

namespace entry {

bool restrictDllSearch() { return true; }

}  // namespace entry
