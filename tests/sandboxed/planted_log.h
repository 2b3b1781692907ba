// Files planted at the log's path by whoever can write its directory, for
// the tests of the log's open and of the interrupt path's.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fixture.h"

namespace planted_log {

// What may lie at the log's path instead of a log: a symbolic or a hard
// link to another file, or a FIFO, whose open would wait for ever without a
// reader and hand the log to whoever reads it with one.
enum class Planted { SYMLINK, HARD_LINK, FIFO, FIFO_WITH_READER };
inline const std::string SECRET = "/tmp/secret";

// Plants kind at path; a FIFO's reader descriptor, else -1.
inline int plant(Planted kind, const std::string& path) {
  fixture::remove_tree(path);
  fixture::write_file(SECRET, "secret\n");
  chmod(SECRET.c_str(), 0600);
  int made = -1;
  switch (kind) {
    case Planted::SYMLINK:
      made = symlink(SECRET.c_str(), path.c_str());
      break;
    case Planted::HARD_LINK:
      made = link(SECRET.c_str(), path.c_str());
      break;
    case Planted::FIFO:
    case Planted::FIFO_WITH_READER:
      made = mkfifo(path.c_str(), 0600);
      break;
  }
  EXPECT_EQ(made, 0) << path << ": " << strerror(errno);
  return kind == Planted::FIFO_WITH_READER ? open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
}

// The planted file as it was: the secret unchanged, nothing sent to a
// FIFO's reader, no mode changed.
inline void expect_untouched(Planted kind, const std::string& path, int reader) {
  EXPECT_EQ(fixture::read_file(SECRET), "secret\n");
  struct stat st;
  ASSERT_EQ(stat(SECRET.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (kind == Planted::FIFO || kind == Planted::FIFO_WITH_READER) {
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  if (reader >= 0) {
    char got[64];
    EXPECT_LE(read(reader, got, sizeof got), 0) << "the FIFO's reader received the log";
    close(reader);
  }
}

struct PlantedCase {
  const char* name;
  Planted kind;
};
inline constexpr PlantedCase PLANTED[] = {{"symbolic link", Planted::SYMLINK},
                                          {"hard link", Planted::HARD_LINK},
                                          {"FIFO", Planted::FIFO},
                                          {"FIFO with a reader", Planted::FIFO_WITH_READER}};

}  // namespace planted_log
