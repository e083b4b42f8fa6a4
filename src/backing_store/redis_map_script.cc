#include "backing_store/redis_map_script.h"

namespace zorvex::internal::backing_store {

// Stored versions are compared as text, so a version is only ever written in
// the exact form the caller expects to read back.
const char kRedisMapUpdateScript[] =
    "local hash = KEYS[1];\n"
    "local map_key = KEYS[2];\n"
    "local version_key = KEYS[3];\n"
    "local map_value = ARGV[1];\n"
    "local expected_version_str = ARGV[2];\n"
    "local new_version_str = ARGV[3];\n"
    "\n"
    "-- Get current version from Redis (as string)\n"
    "local current_version_str = redis.call('HGET', hash, version_key);\n"
    "\n"
    "-- Handle nil case (no version exists yet)\n"
    "if not current_version_str then\n"
    "   -- If expected version is 0, we can proceed\n"
    "   if expected_version_str == '0' then\n"
    "       -- Set the map and version\n"
    "       redis.call('HSET', hash, map_key, map_value);\n"
    "       redis.call('HSET', hash, version_key, new_version_str);\n"
    "       return 1;\n"
    "   else\n"
    "       -- Expected non-zero version for non-existent key\n"
    "       return 0;\n"
    "   end\n"
    "end\n"
    "\n"
    "-- Compare string versions directly\n"
    "if current_version_str == expected_version_str then\n"
    "   -- Set the map and version\n"
    "   redis.call('HSET', hash, map_key, map_value);\n"
    "   redis.call('HSET', hash, version_key, new_version_str);\n"
    "   return 1;\n"
    "else\n"
    "   -- Version mismatch\n"
    "   return 0;\n"
    "end";

}  // namespace zorvex::internal::backing_store
