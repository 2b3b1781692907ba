// The test log: /cache/ramcheck.log, or /data/local/tmp/ramcheck.log where
// /cache is missing or not writable.
#pragma once

#include <cstdio>

extern FILE* log_file;

// The log's path as chosen by the last log_open (the /cache one before it).
// Safe in a signal handler: it only reads a pointer.
const char* log_path();
// Opens path for appending without following a final symbolic link, and
// sets its mode to 0644 through the descriptor. The descriptor, or -1. Plain
// system calls only: the interrupt path uses it too.
int open_log_fd(const char* path);
// Opens log_file at the chosen path; says so on the console when it is the
// fallback. 0, or -1 with "Fail to open log file: PATH".
int log_open();
void log_close();
// Appends text and a newline to log_file, flushed and synced: 0, or -1 when
// the log is closed or the line could not be written.
int log_line(const char* text);
// True once a write or flush of the log has failed in this run.
bool log_write_failed();
void log_cycle_line();
void log_banner(FILE* stream);
void log_device_settings(FILE* stream);
