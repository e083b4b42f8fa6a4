/*
 * Tests the centroid summaries end to end. It covers fingerprints against known CRC-32 values, the
 * entries BuildItemSummaries files per dotted path, the wrapping of its failures, and
 * MergeFieldSummaries either widening or returning the stored bytes. It also checks the
 * SummaryCovers rules case by case, ReadFieldSummaries on empty and corrupt blobs, and whether
 * stored buffers interoperate with the flatc tool. The helpers feed several items into one shared
 * batch and write maps straight to buffers. Two tests swap the current logger or capture stdout
 * and stderr to check what is logged.
 */
#include "filter/centroid_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "base/logger.h"

namespace zorvex::internal {
namespace {

using nlohmann::json;

// Known CRC-32 values (the standard check value of "123456789" pins the variant).
TEST(CentroidSummary, FingerprintIsStandardCrc32) {
  EXPECT_EQ(Fingerprint("123456789"), 0xCBF43926u);
  // The empty input keeps the initial value 0.
  EXPECT_EQ(Fingerprint(""), 0u);
  // This is the fingerprint every JSON true gets, since booleans are hashed by their spelling.
  EXPECT_EQ(Fingerprint("true"), 0xFDFC4C8Du);
}

// Feeds the items in order into one shared batch, so a path met twice, such as list.k, gets two
// entries in item order. The set of paths is copied out only when asked for.
ItemSummaries Summarise(const std::vector<std::pair<const char*, uint32_t>>& items,
                        std::set<std::string>* paths_out = nullptr) {
  ItemSummaries summaries;
  std::set<std::string> paths;
  for (const auto& [text, centroid] : items) {
    BuildItemSummaries(json::parse(text), centroid, summaries, paths);
  }
  if (paths_out != nullptr) *paths_out = paths;
  return summaries;
}

// crcs are compared as an ordered vector, so for fresh build output they must be listed in the
// order met.
void ExpectEntry(const CentroidSummary& entry, uint32_t centroid, double min, double max,
                 std::vector<uint32_t> crcs) {
  EXPECT_EQ(entry.centroid, centroid);
  EXPECT_EQ(entry.min, min);
  EXPECT_EQ(entry.max, max);
  EXPECT_EQ(entry.crcs, crcs);
}

TEST(BuildItemSummaries, OneEntryPerKeyAtEveryDepth) {
  std::set<std::string> paths;
  // The last two items show that strings at the top level, or beside objects in a top-level array,
  // add no paths, while {"top": 1} inside the array still does.
  const ItemSummaries s = Summarise({{R"({"price": 5, "name": "x", "ok": false})", 3},
                                     {R"({"tags": ["a", "b", 7, -2.5, true, null, ["c"]]})", 3},
                                     {R"({"meta": {"color": "red"}, "empty": null})", 1},
                                     {R"({"list": [{"k": 1}, {"k": 2}], "deep": {"x": {"y": 4}}})",
                                      0},
                                     {R"([{"top": 1}, "ignored"])", 2},
                                     {R"("not an object")", 2}},
                                    &paths);
  EXPECT_EQ(paths, (std::set<std::string>{"price", "name", "ok", "tags", "meta", "meta.color",
                                          "empty", "list", "list.k", "deep", "deep.x", "deep.x.y",
                                          "top"}));
  ExpectEntry(s.at("price")[0], 3, 5, 5, {});
  ExpectEntry(s.at("name")[0], 3, -kRangeLimit, kRangeLimit, {Fingerprint("x")});
  ExpectEntry(s.at("ok")[0], 3, -kRangeLimit, kRangeLimit, {Fingerprint("false")});
  // The crcs are in build order, unsorted: the whole array's compact text, then a, b and true.
  // -2.5 and 7 set the range, while null and the nested ["c"] add nothing beyond the text.
  ExpectEntry(s.at("tags")[0], 3, -2.5, 7,
              {Fingerprint(R"(["a","b",7,-2.5,true,null,["c"]])"), Fingerprint("a"),
               Fingerprint("b"), Fingerprint("true")});
  // An object or null value still gets an entry, with the empty range and no crcs.
  ExpectEntry(s.at("meta")[0], 1, kRangeLimit, -kRangeLimit, {});
  ExpectEntry(s.at("meta.color")[0], 1, -kRangeLimit, kRangeLimit, {Fingerprint("red")});
  ExpectEntry(s.at("empty")[0], 1, kRangeLimit, -kRangeLimit, {});
  // There is one entry per object in the list array; the second holds k = 2.
  ASSERT_EQ(s.at("list.k").size(), 2u);
  ExpectEntry(s.at("list.k")[1], 0, 2, 2, {});
  ExpectEntry(s.at("deep.x.y")[0], 0, 4, 4, {});
  ExpectEntry(s.at("top")[0], 2, 1, 1, {});
  // Non-ASCII text is fingerprinted as its UTF-8 bytes, also inside the compact array text.
  const ItemSummaries u = Summarise({{"{\"t\": [\"\xc3\xa9\"]}", 0}});
  EXPECT_EQ(u.at("t")[0].crcs[0], Fingerprint("[\"\xc3\xa9\"]"));
}

TEST(BuildItemSummaries, FailuresAreWrapped) {
  ItemSummaries summaries;
  std::set<std::string> paths;
  json deep = 1;
  // This nests far past kMaxMetadataDepth. The string in bad_utf8 is not valid UTF-8, so dumping
  // its array throws.
  for (int i = 0; i < 100000; ++i) deep = json::array({std::move(deep)});
  const json hostile = {{"a", std::move(deep)}};
  const json bad_utf8 = {{"a", json::array({std::string("\xff", 1)})}};
  // Both documents share one batch; whatever a failed call added before throwing is not inspected.
  for (const json* doc : {&hostile, &bad_utf8}) {
    testing::internal::CaptureStderr();
    try {
      BuildItemSummaries(*doc, 0, summaries, paths);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("Error while retrieving keys and metadata centroid map: ", 0), 0u)
          << message;
      // The wrapped message must also reach stderr at CRITICAL through the current logger.
      EXPECT_NE(testing::internal::GetCapturedStderr().find("[CRITICAL] " + message),
                std::string::npos);
    }
  }
}

// Keys entries by centroid, so a repeated centroid keeps the last entry given.
Blob WriteOne(std::vector<CentroidSummary> entries) {
  CentroidSummaryMap map;
  for (auto& e : entries) map[e.centroid] = e;
  return WriteFieldSummary(map);
}

TEST(MergeFieldSummaries, WidensOrHandsBackTheStoredBytes) {
  const std::vector<std::string> paths = {"price", "type"};
  const ItemSummaries first = Summarise({{R"({"price": 5, "type": "image"})", 3},
                                         {R"({"price": 12})", 3},
                                         {R"({"type": "text", "price": 1})", 0}});
  // Starting from two empty blobs, every entry is new: price under centroid 3 widens from 5 to 12,
  // and centroid 0 holds 1..1.
  const std::vector<Blob> stored = MergeFieldSummaries(paths, {{}, {}}, first);
  auto read = ReadFieldSummaries(paths, stored);
  ExpectEntry(read.at("price").at(3), 3, 5, 12, {});
  ExpectEntry(read.at("price").at(0), 0, 1, 1, {});
  // A string brings no numbers, and Widen skips its no-numeric-info range, so type keeps the empty
  // range.
  ExpectEntry(read.at("type").at(3), 3, kRangeLimit, -kRangeLimit, {Fingerprint("image")});

  // Covered values, numbers and strings alike, hand back the stored buffer itself.
  const ItemSummaries again = Summarise({{R"({"price": 5, "type": "image"})", 3}});
  const std::vector<Blob> second = MergeFieldSummaries(paths, stored, again);
  // Every entry is covered, so both blobs come back byte for byte.
  EXPECT_EQ(second, stored);

  // New values widen: range, crcs (ascending, distinct) and centroids; nothing narrows.
  const ItemSummaries wider = Summarise({{R"({"price": 20, "type": ["image", "a"]})", 3},
                                         {R"({"price": -1})", 9}});
  const std::vector<Blob> third = MergeFieldSummaries(paths, second, wider);
  read = ReadFieldSummaries(paths, third);
  ExpectEntry(read.at("price").at(3), 3, 5, 20, {});
  ExpectEntry(read.at("price").at(9), 9, -1, -1, {});
  std::vector<uint32_t> crcs = {Fingerprint("image"), Fingerprint("a"),
                                Fingerprint(R"(["image","a"])")};
  // Stored crcs are ascending, so the expectation is sorted too.
  std::sort(crcs.begin(), crcs.end());
  EXPECT_EQ(read.at("type").at(3).crcs, crcs);

  // A field the batch does not mention keeps its bytes; a corrupt stored buffer is an error.
  EXPECT_EQ(MergeFieldSummaries({"other"}, {stored[0]}, wider)[0], stored[0]);
  testing::internal::CaptureStderr();
  // Three bytes fail verification. stderr is captured to keep the CRITICAL line out of the test
  // output, and is then discarded.
  EXPECT_THROW(MergeFieldSummaries({"price"}, {{1, 2, 3}}, wider), std::runtime_error);
  testing::internal::GetCapturedStderr();
}

TEST(SummaryCovers, AsksForTheCentroidTheRangeAndEveryFingerprint) {
  // After one merge from empty, n is 5..9 and t holds a and b under centroid 3. l has range 2..2
  // plus the crcs of x and of the whole array text.
  const ItemSummaries stored_items = Summarise({{R"({"n": 5, "t": "a", "l": ["x", 2]})", 3},
                                                {R"({"n": 9, "t": "b"})", 3}});
  std::map<std::string, CentroidSummaryMap> stored;
  for (const auto& [path, entries] : stored_items) {
    // Each path's blob is built alone from an empty one; MergeFieldSummaries looks up only that
    // path in the shared batch.
    stored[path] = ReadFieldSummary(MergeFieldSummaries({path}, {{}}, stored_items)[0]);
  }
  const struct {
    const char* metadata;
    uint32_t centroid;
    bool covered;
  } cases[] = {
      {R"({"n": 7, "t": "b"})", 3, true},     // inside the range, a known string
      {R"({"l": ["x", 2]})", 3, true},        // an array known as a whole
      {R"({"t": "a"})", 4, false},            // another centroid
      {R"({"n": 10})", 3, false},             // beyond the range
      {R"({"n": 4})", 3, false},              // below it
      {R"({"t": "c"})", 3, false},            // an unknown string
      {R"({"l": ["x"]})", 3, false},          // the same elements, another array
  };
  for (const auto& c : cases) {
    // An item counts as covered only when every entry of every path it yields is covered. ["x"]
    // fails because its whole-array text is a different fingerprint, even though x is known.
    bool covered = true;
    for (const auto& [path, entries] : Summarise({{c.metadata, c.centroid}})) {
      for (const CentroidSummary& entry : entries) {
        // operator[] gives an unknown path an empty map, which covers nothing.
        covered = covered && SummaryCovers(stored[path], entry);
      }
    }
    EXPECT_EQ(covered, c.covered) << c.metadata;
  }
}

TEST(ReadFieldSummaries, EmptyWarnsAndCorruptFails) {
  Logger logger;
  // With this logger as configured, the warning is expected on stdout and nothing on stderr.
  logger.Configure("warning", false);
  Logger::SetCurrentLogger(&logger);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // b is a valid buffer with no tables, so it reads as present but empty, unlike the absent a.
  const auto read = ReadFieldSummaries({"a", "b"}, {{}, WriteOne({})});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(read.count("a"), 0u);
  EXPECT_TRUE(read.at("b").empty());
  EXPECT_NE(out.find("[WARNING] Warning: Empty metadata buffer for field 'a'."), std::string::npos);
  EXPECT_EQ(err, "") << "the warning goes through the logger only";

  // The entry is centroid 1 with range 0..3 and crcs 7 and 8; cutting six bytes off the end leaves
  // a buffer the verifier must reject.
  Blob truncated = WriteOne({{1, 0, 3, {7, 8}}});
  truncated.resize(truncated.size() - 6);
  // Both the garbage bytes and the truncated buffer must fail with the same verification message.
  for (const Blob& corrupt : {Blob{0xff, 0xff, 0xff, 0x7f}, truncated}) {
    testing::internal::CaptureStderr();
    try {
      ReadFieldSummaries({"a"}, {corrupt});
      ADD_FAILURE() << "accepted a corrupt buffer";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "Error while converting buffer to map of centroid map: buffer is not a valid "
                   "FieldSummaryBuffer");
    }
    // The CRITICAL line goes to stderr even with this logger.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[CRITICAL] Error while converting"),
              std::string::npos);
  }
  // The logger is a local, so the current-logger pointer is cleared before the logger is
  // destroyed.
  Logger::SetCurrentLogger(nullptr);
}

// Returns an empty string on success, so ASSERT_EQ prints the failing command otherwise. 2>&1
// folds flatc's error output into its standard output.
std::string RunFlatc(const std::string& args) {
  const std::string command = std::string(ZV_FLATC) + " " + args + " 2>&1";
  return std::system(command.c_str()) == 0 ? "" : "flatc failed: " + command;
}

// Buffers are a stored format: one built by flatc from JSON must read back as written, with the
// schema's defaults for omitted scalars; and flatc must read ours.
TEST(FieldSummaryBuffer, InteroperatesWithAnIndependentBuilder) {
  // Per process: other checkouts on this machine may run the same test at the same time.
  const std::string dir =
      testing::TempDir() + "zv_field_summary_" + std::to_string(::getpid()) + "/";
  // The per-process directory must exist before flatc writes into it.
  ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
  const std::string schema = std::string(ZV_SCHEMA_DIR) + "/field_summary.fbs";
  {
    std::ofstream json_file(dir + "foreign.json");
    // Four tables, written without our code: unsorted crcs with a repeat, a centroid with only its
    // number, a second table for centroid 4, and one without a centroid but with the empty range.
    json_file << R"({"centroids": [
      {"centroid": 4, "min": 1.5, "max": 4.0, "crcs": [30, 10, 20, 10]},
      {"centroid": 2},
      {"centroid": 4, "min": 2.0, "max": 3.0},
      {"min": 9876543211.0, "max": -9876543211.0}
    ]})";
  }
  // flatc names the binary after the JSON file, foreign.bin.
  ASSERT_EQ(RunFlatc("--binary -o " + dir + " " + schema + " " + dir + "foreign.json"), "");
  std::ifstream bin(dir + "foreign.bin", std::ios::binary);
  const Blob foreign((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
  const auto read = ReadFieldSummaries({"f"}, {foreign}).at("f");
  // Three centroids remain, because the two tables for 4 collapse to one.
  ASSERT_EQ(read.size(), 3u);
  ExpectEntry(read.at(4), 4, 2.0, 3.0, {});  // the later entry for a centroid wins
  // Omitted min and max read as the schema defaults, the no-numeric-info range.
  ExpectEntry(read.at(2), 2, -kRangeLimit, kRangeLimit, {});
  // An omitted centroid reads as 0.
  ExpectEntry(read.at(0), 0, kRangeLimit, -kRangeLimit, {});

  // Centroid 1 has the default range, and centroid 0 has both the default number and no crcs, so
  // the decoded JSON omits those fields.
  const Blob ours = WriteOne({{5, 1.0, 8.0, {10, 20}}, {1, -kRangeLimit, kRangeLimit, {3}},
                              {0, kRangeLimit, -kRangeLimit, {}}});
  {
    std::ofstream out(dir + "ours.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(ours.data()),
              static_cast<std::streamsize>(ours.size()));
  }
  // --raw-binary lets flatc read a buffer without a file identifier; the file after -- is the
  // binary input, decoded to ours.json.
  ASSERT_EQ(RunFlatc("--json --strict-json --raw-binary -o " + dir + " " + schema + " -- " + dir +
                     "ours.bin"),
            "");
  std::ifstream decoded(dir + "ours.json");
  // Tables appear in ascending centroid order, as WriteFieldSummary writes them.
  const json expected = json::parse(R"({"centroids": [
      {"min": 9876543211.0, "max": -9876543211.0},
      {"centroid": 1, "crcs": [3]},
      {"centroid": 5, "min": 1.0, "max": 8.0, "crcs": [10, 20]}]})");
  // The two are compared as parsed JSON, so flatc's spacing does not matter.
  EXPECT_EQ(json::parse(decoded), expected);
  // This runs only when no ASSERT above failed, so a failed run leaves the directory in place.
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
}  // namespace zorvex::internal
