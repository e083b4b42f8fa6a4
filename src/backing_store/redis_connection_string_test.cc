/*
 * Checks ParseRedisConnectionString against concrete strings: values are taken verbatim, a later
 * duplicate key wins, ssl turns on for exactly two spellings, and each missing key or bad number
 * gives its exact message or exception type. The last test compares kRedisMapUpdateScript with the
 * script written out line by line, so any change to that script's text fails here.
 */
#include "backing_store/redis_connection_string.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "backing_store/redis_map_script.h"

namespace zorvex::internal::backing_store {
namespace {

TEST(RedisConnectionString, ReadsPairsVerbatimAndLaterKeysWin) {
  // Trace: "port" occurs twice, so the later "6380xyz" replaces "1" and std::stoi reads 6380 from
  // it. "host" ends at its first ":", so its value is all of "redis.example:7" up to the next ",".
  // The space inside "/c a.pem" is kept.
  const RedisConnectionSettings s = ParseRedisConnectionString(
      "port:1,host:first,db:2,port:6380xyz,host:redis.example:7,ca_cert:/c a.pem,cert:c.pem,"
      "key:k.pem,ca_path:/etc/ca,ssl:true");
  EXPECT_EQ(s.host, "redis.example:7");  // a value runs up to the next ","
  EXPECT_EQ(s.port, 6380);               // trailing characters of the port are ignored
  EXPECT_EQ(s.db, 2);
  EXPECT_TRUE(s.ssl);
  EXPECT_EQ(s.ca_cert, "/c a.pem");
  EXPECT_EQ(s.ca_path, "/etc/ca");
  EXPECT_EQ(s.cert, "c.pem");
  EXPECT_EQ(s.key, "k.pem");

  // With only the required keys, ssl stays false and every TLS field stays unset.
  const RedisConnectionSettings plain = ParseRedisConnectionString("host:h,port:1,db:0");
  EXPECT_FALSE(plain.ssl);
  EXPECT_FALSE(plain.ca_cert.has_value());
  EXPECT_FALSE(plain.key.has_value());

  // A value may be empty at the very end as anywhere else; a last key without ":" is no pair.
  const RedisConnectionSettings trailing =
      ParseRedisConnectionString("host:h,port:1,db:0,ca_path:,cert:");
  EXPECT_EQ(trailing.ca_path, "");
  EXPECT_EQ(trailing.cert, "");
  // The trailing "key" reaches the end before any ":", so the loop stops and no pair is added.
  EXPECT_FALSE(ParseRedisConnectionString("host:h,port:1,db:0,key").key.has_value());
}

TEST(RedisConnectionString, SslOnlyForExactlyTrueOrOne) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"true", true}, {"1", true}, {"TRUE", false}, {"yes", false}, {" true", false},
      {"0", false}, {"false", false}};
  for (const auto& [value, on] : cases) {
    EXPECT_EQ(ParseRedisConnectionString("host:h,port:1,db:0,ssl:" + value).ssl, on) << value;
  }
}

TEST(RedisConnectionString, RefusesMissingKeysAndBadNumbers) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Each entry gives the whole what() text. The leading space case shows that " host" is a
  // different key from "host".
  const std::vector<Case> runtime_errors = {
      {"", "Missing Redis key: 'host'"},
      {"port:1,db:0", "Missing Redis key: 'host'"},
      {"db:0,host:h", "Missing Redis key: 'port'"},
      {"host:h,port:1", "Missing Redis key: 'db'"},
      {" host:h,port:1,db:0", "Missing Redis key: 'host'"},  // keys are not trimmed
      {"host:h,port:1,db:x", "Invalid Redis DB value (not a number): x"},
      {"host:h,port:1,db:,", "Invalid Redis DB value (not a number): "},
      {"host:h,port:1,db:", "Invalid Redis DB value (not a number): "},
      {"host:h,port:1,db:3x", "Invalid Redis DB value: 3x"},
      {"host:h,port:1,db:99999999999", "Invalid Redis DB value (out of range): 99999999999"},
      {"host:h,port:x,db:3x", "Invalid Redis DB value: 3x"},  // db is checked before port
  };
  for (const Case& c : runtime_errors) {
    // Reaching ADD_FAILURE means the string was accepted; otherwise the message is compared.
    try {
      ParseRedisConnectionString(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
  // A bad port escapes as the conversion's own exception.
  EXPECT_THROW(ParseRedisConnectionString("host:h,port:x,db:0"), std::invalid_argument);
  // 99999999999 does not fit in an int, so std::stoi throws std::out_of_range, and no
  // runtime_error wraps it.
  EXPECT_THROW(ParseRedisConnectionString("host:h,port:99999999999,db:0"), std::out_of_range);
}

TEST(RedisMapScript, IsTheThirtyFourLinesExactly) {
  const std::vector<std::string> lines = {
      "local hash = KEYS[1];",
      "local map_key = KEYS[2];",
      "local version_key = KEYS[3];",
      "local map_value = ARGV[1];",
      "local expected_version_str = ARGV[2];",
      "local new_version_str = ARGV[3];",
      "",
      "-- Get current version from Redis (as string)",
      "local current_version_str = redis.call('HGET', hash, version_key);",
      "",
      "-- Handle nil case (no version exists yet)",
      "if not current_version_str then",
      "   -- If expected version is 0, we can proceed",
      "   if expected_version_str == '0' then",
      "       -- Set the map and version",
      "       redis.call('HSET', hash, map_key, map_value);",
      "       redis.call('HSET', hash, version_key, new_version_str);",
      "       return 1;",
      "   else",
      "       -- Expected non-zero version for non-existent key",
      "       return 0;",
      "   end",
      "end",
      "",
      "-- Compare string versions directly",
      "if current_version_str == expected_version_str then",
      "   -- Set the map and version",
      "   redis.call('HSET', hash, map_key, map_value);",
      "   redis.call('HSET', hash, version_key, new_version_str);",
      "   return 1;",
      "else",
      "   -- Version mismatch",
      "   return 0;",
      "end",
  };
  std::string joined;
  // Lines are joined with "\n" between them and none after the last, so the script has no trailing
  // newline.
  for (size_t i = 0; i < lines.size(); ++i) joined += (i == 0 ? "" : "\n") + lines[i];
  EXPECT_EQ(std::string(kRedisMapUpdateScript), joined);
}

}  // namespace
}  // namespace zorvex::internal::backing_store
