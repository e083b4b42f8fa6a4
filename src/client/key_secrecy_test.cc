// The index key and the keys derived from it leave through no side door: a
// session of successful and failing operations writes none of them, in any
// usual spelling, to a log line at any level, an exception message, standard
// error or a telemetry event.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "base/testing/scratch_dir.h"
#include "client/client.h"
#include "crypto/hashing.h"
#include "telemetry/testing/https_recorder.h"

namespace zorvex {
namespace {

constexpr char kKeyText[] = "SECRET-INDEX-KEY-0123456789abcde";  // 32 recognisable bytes

Client::Key32 SecretKey() {
  Client::Key32 key{};
  std::copy(kKeyText, kKeyText + key.size(), key.begin());
  return key;
}

// The spellings a key could take in a text: raw, hex in either case, base64
// and as a list of decimal numbers.
std::vector<std::string> Spellings(const internal::Key32& key) {
  static const char kHex[] = "0123456789abcdef";
  static const char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string raw(key.begin(), key.end());
  std::string hex;
  std::string upper;
  for (uint8_t b : key) {
    hex += {kHex[b >> 4], kHex[b & 15]};
    upper += {static_cast<char>(std::toupper(kHex[b >> 4])),
              static_cast<char>(std::toupper(kHex[b & 15]))};
  }
  std::string base64;
  for (size_t i = 0; i + 3 <= 30; i += 3) {
    const uint32_t v = key[i] << 16 | key[i + 1] << 8 | key[i + 2];
    for (int s = 18; s >= 0; s -= 6) base64 += kBase64[(v >> s) & 63];
  }
  std::string list;
  std::string spaced;
  for (size_t i = 0; i < 6; ++i) {
    list += std::to_string(key[i]) + ",";
    spaced += std::to_string(key[i]) + ", ";
  }
  // Half a key is as telling as the whole: the first 16 bytes (32 hex digits) suffice.
  return {raw.substr(0, 16), hex.substr(0, 32), upper.substr(0, 32), base64, list, spaced};
}

TEST(KeySecrecy, NoLogLineExceptionStandardErrorOrTelemetryEventCarriesTheKey) {
  testing::ScratchDir dir;
  testing::HttpsRecorder server;
  LogCapture log;
  std::vector<std::string> messages;
  const auto expect_failure = [&](const std::function<void()>& operation) {
    try {
      operation();
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      messages.push_back(e.what());
    }
  };
  const DBConfig file(Location::SQLITE, std::nullopt, dir.File("keys.db"));
  const std::string name = "secrecy";
  ::testing::internal::CaptureStderr();
  {
    Client client("api-key", file, file, file, 2, false, server.Endpoint());
    auto index = client.CreateIndex(name, SecretKey(), IndexIVFFlat(4), std::nullopt,
                                    DistanceMetric::Euclidean, &log.logger());
    const std::vector<float> vectors = {1, 2, 3, 4, 5, 6, 7, 8};
    index->Upsert({"a", "b"}, internal::EmbeddingMatrix{2, 4, vectors.data()}, {}, {});
    QueryParams query;
    query.top_k = 1;
    index->Query(internal::EmbeddingMatrix{1, 4, vectors.data()}, query);
    query.filters = R"({"$bad": 1})";
    expect_failure([&] { index->Query(internal::EmbeddingMatrix{1, 4, vectors.data()}, query); });
    expect_failure(
        [&] { index->Upsert({"c"}, internal::EmbeddingMatrix{1, 2, vectors.data()}, {}, {}); });
    expect_failure([&] {
      client.CreateIndex(name, SecretKey(), std::nullopt, std::nullopt, &log.logger());
    });
    Client::Key32 near_miss = SecretKey();
    near_miss[31] ^= 1;  // a wrong key must not be echoed either
    expect_failure([&] { client.LoadIndex(name, near_miss, std::nullopt, &log.logger()); });
    index.reset();
    client.LoadIndex(name, SecretKey(), std::nullopt, &log.logger())->DropIndex();
  }  // the client's telemetry flushes here
  const std::string printed = ::testing::internal::GetCapturedStderr();

  std::vector<std::pair<std::string, std::string>> texts = {{"log", log.Text()},
                                                            {"standard error", printed}};
  for (const std::string& message : messages) texts.emplace_back("exception", message);
  for (const auto& request : server.Requests()) texts.emplace_back("telemetry", request.body);
  ASSERT_GE(messages.size(), 4u);
  // The session did report: there is something to search.
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_NE(log.Text().find("Index successfully created"), std::string::npos);

  const Client::Key32 key = SecretKey();
  std::vector<std::pair<std::string, internal::Key32>> keys = {{"index key", key}};
  for (const char* suffix : {".data", ".content", ".centroid_metadata", ""}) {
    keys.emplace_back(std::string("key of '") + suffix + "'", internal::HmacSha3(key, name + suffix));
  }
  for (const auto& [key_name, k] : keys) {
    for (const std::string& spelling : Spellings(k)) {
      for (const auto& [where, text] : texts) {
        EXPECT_EQ(text.find(spelling), std::string::npos)
            << key_name << " spelled \"" << spelling << "\" in the " << where;
      }
    }
  }
}

}  // namespace
}  // namespace zorvex
