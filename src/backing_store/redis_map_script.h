// The server-side script that makes the Redis store's PushMap one atomic
// compare-and-set: KEYS = map hash, map field, version field; ARGV = map value,
// expected version, new version, versions as decimal text. Returns 1 when it
// wrote both fields, 0 when it wrote nothing.
#ifndef ZORVEX_BACKING_STORE_REDIS_MAP_SCRIPT_H_
#define ZORVEX_BACKING_STORE_REDIS_MAP_SCRIPT_H_

namespace zorvex::internal::backing_store {

// NUL-terminated; lines joined by single line feeds, none after the last.
extern const char kRedisMapUpdateScript[];

}  // namespace zorvex::internal::backing_store

#endif  // ZORVEX_BACKING_STORE_REDIS_MAP_SCRIPT_H_
