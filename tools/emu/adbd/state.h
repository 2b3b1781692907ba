// The daemon's state, shared by its event loop and its services: the
// connections, their streams, and which descriptor belongs to what.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "child.h"
#include "daemon.h"
#include "service.h"
#include "wire.h"

namespace adbd {

// At most this many connections and streams per connection: a host asking
// for more is refused the extra ones.
constexpr size_t MAX_CONNECTIONS = 16;
constexpr size_t MAX_STREAMS = 32;
// A connection whose host does not read what it is sent stops being read
// past this much unsent output.
constexpr size_t OUT_LIMIT = 4 * MAX_PAYLOAD;
// A connection without a CNXN after this long is closed.
constexpr int HANDSHAKE_SECONDS = 10;

enum class StreamKind { child, sync, reply, reboot };

struct ChildState {
  ChildFds fds;
  bool pty = false, v2 = false;
  bool exited = false;
  int status = 0;          // the shell's exit status, 128+N for signal N
  std::string packets;     // shell_v2: the host's bytes not yet a whole packet
  std::string in_pending;  // for its standard input, not yet written
  bool close_in = false;   // once in_pending is written
  bool err_next = false;   // read errors first next time (shell_v2: take turns)
};

enum class SyncOp { none, send, recv, list };

struct SyncState {
  std::string in;  // the host's bytes not yet taken as requests
  SyncOp op = SyncOp::none;
  int fd = -1;  // send: the file being written; recv: the file being read
  DIR* dir = nullptr;
  std::string path, tmp;  // send: the target and the file written in its folder
  uint32_t mode = 0;
  bool symlink = false;
  std::string link_target;
  std::string fail;  // send: why it failed; the rest of its data is dropped
};

struct Stream {
  uint32_t local = 0, remote = 0;
  StreamKind kind = StreamKind::reply;
  bool awaiting = false;   // our WRTE is not yet acknowledged
  bool okay_owed = false;  // the host's WRTE is not yet acknowledged
  bool finish = false;     // CLSE once out is sent and acknowledged
  std::string out;         // data for our next WRTEs
  ChildState child;
  SyncState sync;
};

struct Connection {
  int fd = -1;
  std::string peer;  // ADDR:PORT, for the notes
  std::string in, out;
  bool online = false;    // CNXN answered with our own
  bool reading = true;    // false while too much output waits
  bool dead = false;      // close at the end of this turn
  uint32_t max_send = 0;  // payload limit for our messages
  uint32_t next_id = 1;
  long deadline = 0;  // monotonic seconds; 0: none
  std::map<uint32_t, Stream> streams;
};

// loop.cpp: the descriptors of a stream's process and files, in the loop.
enum class Role { listener, signals, connection, child_in, child_out, child_err };
void watch(int fd, Role role, int conn, uint32_t stream, uint32_t events);
void unwatch(int fd);  // and closes it
void reap_note(pid_t pid, uint32_t stream, int conn);
void forget_child(pid_t pid);
// After this turn's output is sent: the restart the reboot: service asked for.
void schedule_restart(int conn);
const Options& options();

// connection.cpp
void on_input(Connection& c);
void on_child_event(Connection& c, uint32_t stream, Role role, uint32_t events);
void on_child_exit(Connection& c, uint32_t stream, int status);
void close_streams(Connection& c);
// Sends what a stream can send now and closes it when done. False when
// the stream is gone.
bool progress(Connection& c, Stream& s);
void send_okay(Connection& c, Stream& s);

// sync_service.cpp
void sync_take(Connection& c, Stream& s, std::string_view data);
void sync_pump(Connection& c, Stream& s);
void sync_abort(Stream& s);

}  // namespace adbd
