// Copies the package list into the kernel filesystem's control file.
#pragma once

// "/data/system/packages.list", read whole.
extern const char* const PACKAGE_LIST_PATH;
// "/proc/fs/wrenfs/packages", which takes the whole list in one write.
extern const char* const PACKAGE_CONTROL_PATH;

// Copies the list and an added newline to the control file in one write.
// Returns 0, or minus an error number with errno set to that number:
// -ENOMEM when the buffer cannot be allocated, -EIO for a read or write that
// moved fewer bytes than asked without failing.
int load_package_list();

// The program: `cobalt [-w]`. Returns the exit status.
int cobalt_main(int argc, char** argv);
