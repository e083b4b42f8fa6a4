// RedisConnection: one blocking connection to a Redis server (optionally over
// TLS), owned by one RedisKeystore. It connects, selects the database and
// checks the server with PING; afterwards it runs commands one at a time or as
// a pipeline (queue with Append, then collect one NextReply per queued
// command).
//
// Once the connection fails (an I/O error, a timeout, a reply that never
// came) or a pipeline is abandoned with replies still unread, every later call
// throws std::runtime_error instead of talking to the server: the next reply
// read could belong to an earlier command. There is no reconnection; build a
// new store.
//
// Writes never raise SIGPIPE in the host process when the server goes away;
// they fail like any other I/O error. Thread safety: none, one caller at a time.
#ifndef ZORVEX_BACKING_STORE_REDIS_CONNECTION_H_
#define ZORVEX_BACKING_STORE_REDIS_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "backing_store/owning_process.h"
#include "backing_store/redis_connection_string.h"

struct redisContext;
struct redisReply;

namespace zorvex::internal::backing_store {

// Connecting gives up after this long.
inline constexpr std::chrono::milliseconds kRedisConnectTimeout{5000};
// Any single read or write on an established connection gives up after this
// long, so a server that stops answering fails the operation instead of
// stalling the caller forever.
inline constexpr std::chrono::milliseconds kRedisIoTimeout{30000};

struct RedisTimeouts {
  std::chrono::milliseconds connect = kRedisConnectTimeout;
  std::chrono::milliseconds io = kRedisIoTimeout;
};

struct RedisReplyDeleter {
  void operator()(redisReply* reply) const;
};
using RedisReplyPtr = std::unique_ptr<redisReply, RedisReplyDeleter>;

struct RedisContextDeleter {
  void operator()(redisContext* context) const;
};

class RedisConnection {
 public:
  // Connects, sets up TLS when settings.ssl is on, selects settings.db and
  // sends PING. Throws std::runtime_error with the store's connection messages
  // ("Failed to connect to Redis: ...", "SSL configuration failed: ...",
  // "Failed to select Redis database ...", "Connection verification failed:
  // ..."); nothing is left open on failure.
  RedisConnection(const RedisConnectionSettings& settings, const RedisTimeouts& timeouts);
  // Closes the connection, unless this is a forked child (OwningProcess).
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command built from a hiredis format string and waits for its
  // reply. Null when no reply arrived (the connection is then unusable).
  RedisReplyPtr Command(const char* format, ...);
  // The same with binary-safe arguments: argc strings of the given lengths.
  RedisReplyPtr CommandArgv(int argc, const char** argv, const size_t* lengths);

  // Pipelines: call EnsureUsable, queue commands with Append (false when one
  // could not be queued), then read one NextReply per queued command (null when
  // none arrived; the connection is then unusable). A pipeline left with
  // replies unread makes the connection unusable.
  bool Append(const char* format, ...);
  RedisReplyPtr NextReply();

  // Throws StoreError, logged at ERROR, when the connection must not be used
  // any more (an earlier failure, or another process than the one that opened
  // it). Command and CommandArgv call it first.
  void EnsureUsable();

 private:
  // Records why the connection is unusable when the context carries an error.
  void NoteContextError();

  OwningProcess owner_;
  std::unique_ptr<redisContext, RedisContextDeleter> context_;
  // Commands queued or sent whose replies were not read yet.
  size_t unanswered_ = 0;
  // Commands queued but not yet written to the socket.
  bool unsent_ = false;
  std::string failure_;  // why the connection is unusable; empty while usable
};

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_REDIS_CONNECTION_H_
