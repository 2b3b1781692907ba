// Copies the package list into the kernel filesystem's control file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// "/data/system/packages.list", read whole: the directory and the name,
// and the directory's parent "/data" and its name there.
extern const char* const PACKAGE_LIST_PATH;
extern const char* const PACKAGE_LIST_DIR;
extern const char* const PACKAGE_LIST_NAME;
extern const char* const PACKAGE_LIST_PARENT;
extern const char* const PACKAGE_LIST_DIR_NAME;
// "/proc/fs/wrenfs/packages", which takes the whole list in one write.
extern const char* const PACKAGE_CONTROL_PATH;

// Copies the list and an added newline to the control file in one write.
// Neither file may be a FIFO, socket or device ("refusing PATH: not a
// regular file", -ENXIO). Returns 0, or minus an error number with errno set
// to that number: -ENOMEM when the buffer cannot be allocated, -EIO for a
// read or write that moved fewer bytes than asked without failing. After a
// copy, *list_status (if given) holds the status of the list file copied.
int load_package_list(struct stat* list_status = nullptr);

// One write call, made again while a signal interrupts it before anything
// moved; returns what the last call returned.
ssize_t write_retrying(int fd, const char* buf, size_t count);
