/*
 * Wraps a hiredis connection to one Redis server and makes any failure permanent for that object.
 * The constructor connects within the connect timeout, sets the I/O timeout, optionally starts
 * TLS, selects the database and sends PING, throwing StoreError on any failure. After that,
 * Command and CommandArgv send a command and read its reply, while Append queues pipelined
 * commands and NextReply reads their replies one at a time. The first error is kept in failure_,
 * and EnsureUsable then throws on every later use. Calls that write run under ScopedSigpipeBlock
 * so that a closed socket yields an error instead of the signal.
 */
#include "backing_store/redis_connection.h"
#include "backing_store/store_error.h"

#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cstdarg>
#include <stdexcept>

#include "base/logger.h"

#ifdef ZV_HAVE_HIREDIS_SSL
#include <hiredis/hiredis_ssl.h>

#include <mutex>
#endif

namespace zorvex::internal::backing_store {
namespace {

timeval ToTimeval(std::chrono::milliseconds duration) {
  timeval tv{};
  // For example, 1500 ms becomes tv_sec 1 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return tv;
}

// Blocks SIGPIPE on the calling thread for its lifetime and swallows one that
// our own writes raised, so that a server closing the connection shows up as a
// failed write instead of killing the process.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    // This is sampled before blocking, so that a SIGPIPE already pending from elsewhere is left
    // for its owner and not consumed here.
    was_pending_ = IsPending();
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~ScopedSigpipeBlock() {
    if (!was_pending_ && IsPending()) {
      const timespec no_wait{0, 0};
      // With a zero timeout this dequeues the pending SIGPIPE without waiting. It must run before
      // the old mask is restored, or unblocking would deliver the signal.
      sigtimedwait(&pipe_, nullptr, &no_wait);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  static bool IsPending() {
    sigset_t pending;
    sigemptyset(&pending);
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

std::string ContextError(const redisContext* context) {
  return context->err != 0 ? std::string(context->errstr) : std::string();
}

#ifdef ZV_HAVE_HIREDIS_SSL
void SetUpTls(redisContext* context, const RedisConnectionSettings& settings) {
  static std::once_flag initialised;
  // call_once makes the OpenSSL initialisation happen once per process, even with concurrent
  // constructors.
  std::call_once(initialised, [] { redisInitOpenSSL(); });
  auto c_str = [](const std::optional<std::string>& value) {
    return value ? value->c_str() : nullptr;
  };
  redisSSLContextError error = REDIS_SSL_CTX_NONE;
  redisSSLContext* tls =
      redisCreateSSLContext(c_str(settings.ca_cert), c_str(settings.ca_path), c_str(settings.cert),
                            c_str(settings.key), settings.host.c_str(), &error);
  if (tls == nullptr) {
    throw StoreError(std::string("Failed to create Redis SSL context: ") +
                             redisSSLContextGetError(error));
  }
  // The connection keeps its own reference to what it needs from the context.
  const int status = redisInitiateSSLWithContext(context, tls);
  redisFreeSSLContext(tls);
  // The status is checked only after the SSL context is freed, so the context is freed on both
  // paths.
  if (status != REDIS_OK) throw StoreError("Failed to initiate SSL connection to Redis");
}
#endif

}  // namespace

void RedisReplyDeleter::operator()(redisReply* reply) const { freeReplyObject(reply); }

void RedisContextDeleter::operator()(redisContext* context) const { redisFree(context); }

RedisConnection::RedisConnection(const RedisConnectionSettings& settings,
                                 const RedisTimeouts& timeouts) {
#ifndef ZV_HAVE_HIREDIS_SSL
  // Refuse before connecting: never fall back to plain text.
  if (settings.ssl) {
    throw StoreError("SSL configuration failed: TLS is not available in this build");
  }
#endif
  ScopedSigpipeBlock no_sigpipe;
  context_.reset(
      redisConnectWithTimeout(settings.host.c_str(), settings.port, ToTimeval(timeouts.connect)));
  if (context_ == nullptr) {
    throw StoreError("Failed to connect to Redis: Could not allocate redis context");
  }
  if (context_->err != 0) {
    const std::string error = ContextError(context_.get());
    // The context is freed here before throwing. Later throws in the constructor leave it to the
    // context_ member's deleter.
    context_.reset();
    throw StoreError("Failed to connect to Redis: " + error);
  }
  // Before the TLS handshake, so that a silent server cannot stall it either.
  if (redisSetTimeout(context_.get(), ToTimeval(timeouts.io)) != REDIS_OK) {
    throw StoreError("Failed to connect to Redis: " + ContextError(context_.get()));
  }
#ifdef ZV_HAVE_HIREDIS_SSL
  if (settings.ssl) {
    try {
      SetUpTls(context_.get(), settings);
    } catch (const std::exception& e) {
      throw StoreError(std::string("SSL configuration failed: ") + e.what());
    }
  }
#endif

  RedisReplyPtr selected(
      static_cast<redisReply*>(redisCommand(context_.get(), "SELECT %d", settings.db)));
  if (selected == nullptr || context_->err != 0) {
    const std::string error = context_->err != 0 ? ContextError(context_.get()) : "Unknown error";
    throw StoreError("Failed to select Redis database (db=" + std::to_string(settings.db) +
                             "): " + error);
  }
  // SELECT must answer with the status "OK". An error reply, such as one for a database index the
  // server rejects, ends up here with its text.
  if (selected->type != REDIS_REPLY_STATUS || selected->str == nullptr ||
      std::string(selected->str) != "OK") {
    throw StoreError(std::string("Failed to select Redis database: unexpected reply: ") +
                             (selected->str != nullptr ? selected->str : "null"));
  }

  RedisReplyPtr pong(static_cast<redisReply*>(redisCommand(context_.get(), "PING")));
  // The PING reply's content is not checked, only that it is not an error.
  if (pong == nullptr || context_->err != 0 || pong->type == REDIS_REPLY_ERROR) {
    zorvex::Logger::CurrentLogger().Critical("PING command failed");
    throw StoreError("Connection verification failed: PING command failed");
  }
}

RedisConnection::~RedisConnection() {
  if (!owner_.IsCurrent()) (void)context_.release();  // the parent's socket: leave it be
}

void RedisConnection::EnsureUsable() {
  owner_.Require("Redis");
  // Only Command and CommandArgv reach this with replies still outstanding, because Append and
  // NextReply call EnsureUsable only after a failure. Those unread replies would be read in place
  // of the new command's reply, so the connection is marked failed for good.
  if (failure_.empty() && unanswered_ > 0) {
    failure_ = "a pipelined write was abandoned with " + std::to_string(unanswered_) +
               " replies unread";
  }
  if (failure_.empty()) return;
  const std::string message =
      "Redis connection is unusable after an earlier failure (" + failure_ +
      "); create a new store";
  zorvex::Logger::CurrentLogger().Error(message);
  throw StoreError(message);
}

void RedisConnection::NoteContextError() {
  // Only the first error is kept, so the message names the original cause.
  if (context_->err != 0 && failure_.empty()) failure_ = ContextError(context_.get());
}

RedisReplyPtr RedisConnection::Command(const char* format, ...) {
  EnsureUsable();
  ScopedSigpipeBlock no_sigpipe;
  va_list args;
  va_start(args, format);
  RedisReplyPtr reply(static_cast<redisReply*>(redisvCommand(context_.get(), format, args)));
  va_end(args);
  NoteContextError();
  // A null reply is returned to the caller as it is. A Redis error reply is also returned and does
  // not mark the connection failed.
  if (reply == nullptr && failure_.empty()) failure_ = "no reply";
  return reply;
}

RedisReplyPtr RedisConnection::CommandArgv(int argc, const char** argv, const size_t* lengths) {
  EnsureUsable();
  ScopedSigpipeBlock no_sigpipe;
  RedisReplyPtr reply(
      static_cast<redisReply*>(redisCommandArgv(context_.get(), argc, argv, lengths)));
  NoteContextError();
  if (reply == nullptr && failure_.empty()) failure_ = "no reply";
  return reply;
}

bool RedisConnection::Append(const char* format, ...) {
  // Queuing while replies are outstanding is allowed, so only an earlier failure stops Append.
  if (!failure_.empty()) EnsureUsable();
  va_list args;
  va_start(args, format);
  const int status = redisvAppendCommand(context_.get(), format, args);
  va_end(args);
  // A command that could not be appended changes no counters and records no failure.
  if (status != REDIS_OK) return false;
  ++unanswered_;
  unsent_ = true;
  return true;
}

RedisReplyPtr RedisConnection::NextReply() {
  if (!failure_.empty()) EnsureUsable();
  void* raw = nullptr;
  int status;
  if (unsent_) {
    // Only the first read of a pipeline writes; the rest only read, and reads
    // cannot raise SIGPIPE, so they skip the signal-mask system calls.
    ScopedSigpipeBlock no_sigpipe;
    status = redisGetReply(context_.get(), &raw);
    // unsent_ is cleared even when the write fails. failure_ then blocks further use.
    unsent_ = false;
  } else {
    status = redisGetReply(context_.get(), &raw);
  }
  RedisReplyPtr reply(static_cast<redisReply*>(raw));
  if (status != REDIS_OK || reply == nullptr) {
    NoteContextError();
    if (failure_.empty()) failure_ = "no reply";
    return nullptr;
  }
  // Only successful reads count down. For example, three Appends set unanswered_ to 3, and only
  // after three successful NextReply calls does Command pass EnsureUsable again.
  --unanswered_;
  return reply;
}

}  // namespace zorvex::internal::backing_store
