// The build identifier baked in when the program is built.
#pragma once

// The commit of the source tree ("-dirty" when it had changes), or
// "unknown" where the build had no git tree to ask. Never holds a blank.
const char* build_id();
