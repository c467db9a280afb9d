// Where the program takes the DLLs it loads after start-up from.
#pragma once

namespace entry {

// Windows: from now on a DLL loaded without a place of its own is looked for
// in the system folder only, never in the current folder or on PATH (where
// anyone may put one of the same name); wintun.dll names the program's own
// folder beside it. Called first thing, before any DLL is loaded by name.
// False when Windows refused. Elsewhere there is nothing to do.
[[nodiscard]] bool restrictDllSearch();

}  // namespace entry
