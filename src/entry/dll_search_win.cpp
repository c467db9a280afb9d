#include <windows.h>

#include "entry/dll_search.h"

namespace entry {

bool restrictDllSearch() { return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0; }

}  // namespace entry
