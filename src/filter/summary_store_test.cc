#include "filter/summary_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "filter/filter_language.h"
#include "filter/filter_match.h"

namespace zorvex::internal {
namespace {

using nlohmann::json;

// Summaries as ingest leaves them: built per item, merged batch by batch into stored blobs, and
// read back from those blobs.
SummaryStore StoreOf(const std::vector<std::pair<json, uint32_t>>& items, size_t batch = 1000) {
  std::map<std::string, Blob> stored;
  for (size_t begin = 0; begin < items.size(); begin += batch) {
    ItemSummaries summaries;
    std::set<std::string> paths;
    for (size_t i = begin; i < std::min(items.size(), begin + batch); ++i) {
      BuildItemSummaries(items[i].first, items[i].second, summaries, paths);
    }
    const std::vector<std::string> sorted(paths.begin(), paths.end());
    std::vector<Blob> old;
    for (const auto& path : sorted) old.push_back(stored[path]);
    const std::vector<Blob> merged = MergeFieldSummaries(sorted, old, summaries);
    for (size_t i = 0; i < sorted.size(); ++i) stored[sorted[i]] = merged[i];
  }
  std::vector<std::string> paths;
  std::vector<Blob> blobs;
  for (const auto& [path, blob] : stored) paths.push_back(path), blobs.push_back(blob);
  return SummaryStore::FromFields(ReadFieldSummaries(paths, blobs));
}

TEST(CollectFilterFields, SkipsNegationsAndOperators) {
  struct Case {
    const char* filter;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {R"({"type": "image"})", {"type"}},
      {R"({"$or": [{"b": 1}, {"$and": [{"a": {"$gt": 1}}, {"b": 2}]}]})", {"a", "b"}},
      {R"({"$not": {"x": 1}})", {}},
      {R"({"$and": [{"$nor": [{"x": 1}]}, {"y": 1}]})", {"y"}},
      {R"({"meta.color": "red"})", {"meta.color"}},
      {R"({"$and": [{"a": {"$gt": 1, "b": 2}}]})", {"a", "a.b"}},
  };
  for (const Case& c : cases) {
    // Canonical, not validated: the last case mixes an operator and a field, which
    // ValidateFilter refuses, and the walk must still not stumble over it.
    json filter = json::parse(c.filter);
    NormalizeFilter(filter);
    EXPECT_EQ(CollectFilterFields(filter), c.fields) << c.filter;
  }
}

class CentroidMatchTest : public testing::Test {
 protected:
  const SummaryStore store_ = StoreOf({
      {json::parse(R"({"price": 5, "type": "image"})"), 3},
      {json::parse(R"({"price": 12, "tags": ["a", "b"]})"), 3},
      {json::parse(R"({"type": "text", "price": "cheap", "meta": {"color": "red"}})"), 1},
      {json::parse(R"({"price": 30, "flag": true, "obj": {"k": 1}})"), 0},
      {json::parse(R"({"other": 1})"), 7},
  });
};

TEST_F(CentroidMatchTest, KeepsExactlyTheCentroidsThatMayMatch) {
  struct Case {
    const char* filter;
    std::vector<uint32_t> kept;
  };
  const Case cases[] = {
      {R"({"price": {"$gt": 20}})", {0}},
      {R"({"price": {"$gt": 10}})", {0, 3}},
      {R"({"price": {"$eq": 12}})", {3}},
      {R"({"price": {"$lte": 5}})", {3}},
      {R"({"price": {"$lt": 5}})", {}},
      {R"({"type": "image"})", {3}},
      {R"({"type": {"$ne": "image"}})", {1, 3}},
      {R"({"price": "cheap"})", {1}},
      {R"({"tags": "a"})", {3}},
      {R"({"tags": ["a", "b"]})", {3}},
      {R"({"meta.color": "red"})", {1}},
      {R"({"meta": {"color": "red"}})", {1}},
      {R"({"flag": true})", {0}},
      {R"({"price": {"$in": [12, "cheap"]}})", {1, 3}},
      {R"({"price": {"$in": []}})", {}},
      {R"({"flag": {"$in": [true]}})", {0}},
      {R"({"obj": {"$in": [{"k": 1}]}})", {0}},
      {R"({"$or": [{"type": "text"}, {"price": {"$gt": 25}}]})", {0, 1}},
      {R"({"$or": []})", {}},
      {R"({"$and": [{"price": {"$gte": 5}}, {"type": "image"}]})", {3}},
      {R"({"price": {"$regex": "ch"}})", {0, 1, 3}},
      {R"({"$not": {"type": "image"}})", {0, 1, 3, 7}},
      // A negation cannot rule a centroid out, even when its fields are loaded for another
      // clause: centroid 3 holds price 5, which satisfies this filter.
      {R"({"$and": [{"price": {"$gte": 0}}, {"$not": {"price": {"$gt": 6}}}]})", {0, 3}},
      {R"({"$and": [{"price": {"$gte": 0}}, {"$nor": [{"price": {"$gt": 6}}]}]})", {0, 3}},
      // Conditions an item satisfies by lacking the field keep every centroid: summaries never
      // say that all of a centroid's items hold the field (centroid 7 has no price at all).
      {R"({"x": {"$exists": false}})", {0, 1, 3, 7}},
      {R"({"price": {"$nin": [5]}})", {0, 1, 3, 7}},
      {R"({"$and": [{"type": "image"}, {"x": {"$exists": false}}]})", {3}},
      {R"({"price": {"$exists": true}})", {0, 1, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilterCentroids(store_, ParseFilter(c.filter), true), c.kept) << c.filter;
  }
}

// Lists whose items lack every filtered field have no summary at all; listed, they are kept
// exactly when such items can match.
TEST_F(CentroidMatchTest, CentroidsWithoutAnySummaryAreEvaluatedWhenListed) {
  SummaryStore listed = store_;
  listed.centroids = SummaryStore::FromFields(store_.fields, 9).centroids;
  EXPECT_EQ(listed.centroids, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  struct Case {
    const char* filter;
    std::vector<uint32_t> kept;
  };
  const Case cases[] = {
      {R"({"price": 5})", {3}},
      {R"({"price": {"$ne": 5}})", {0, 1, 3}},
      {R"({"type": {"$exists": false}})", {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {R"({"$or": [{"type": "text"}, {"$not": {"type": "image"}}]})",
       {0, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilterCentroids(listed, ParseFilter(c.filter), true), c.kept) << c.filter;
  }
}

TEST_F(CentroidMatchTest, InNeedsAnArrayOnceASummaryIsReached) {
  testing::internal::CaptureStderr();
  try {
    // Not through ParseFilter, which refuses it whole: the store's own check is under test.
    FilterCentroids(store_, json::parse(R"({"price": {"$in": 5}})"), false);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "$in/$nin requires an array");
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[CRITICAL] $in/$nin requires an array"),
            std::string::npos);
  EXPECT_TRUE(FilterCentroids(store_, json::parse(R"({"absent": {"$in": 5}})"), false).empty());
}

// Random documents under random centroids, random filters over numbers and strings: every
// centroid holding a document that matches exactly must survive pre-filtering.
TEST(FilterCentroids, NeverDropsACentroidWithAMatch) {
  std::mt19937 rng(20261212);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* strings[] = {"a", "b", "c", "d", "é", ""};
  auto scalar = [&]() -> json {
    switch (pick(3)) {
      case 0: return pick(41) - 20;
      case 1: return (pick(400) - 200) / 8.0;
      default: return strings[pick(6)];
    }
  };
  auto value = [&]() -> json {
    switch (pick(6)) {
      case 0: {
        json array = json::array();
        for (int k = pick(4); k > 0; --k) array.push_back(scalar());
        return array;
      }
      case 1: return pick(2) == 0 ? json(nullptr) : json(pick(2) == 0);
      default: return scalar();
    }
  };
  std::vector<std::pair<json, uint32_t>> items;
  for (int i = 0; i < 400; ++i) {
    json doc = json::object();
    for (const char* field : {"n", "s", "m"}) {
      if (pick(5) != 0) doc[field] = value();
    }
    if (pick(2) == 0) doc["o"] = {{"k", value()}};
    items.emplace_back(std::move(doc), static_cast<uint32_t>(pick(24)));
  }
  const SummaryStore store = StoreOf(items, 64);

  const char* fields[] = {"n", "s", "m", "o.k", "absent"};
  const char* operators[] = {"$eq", "$gt", "$gte", "$lt", "$lte", "$in"};
  std::function<json(int)> random_filter = [&](int depth) -> json {
    if (depth > 0 && pick(3) != 0) {
      json children = json::array();
      for (int k = 1 + pick(3); k > 0; --k) children.push_back(random_filter(depth - 1));
      return {{pick(2) == 0 ? "$and" : "$or", children}};
    }
    const std::string op = operators[pick(6)];
    json operand = scalar();
    if (op == "$in") {
      operand = json::array();
      for (int k = pick(4); k > 0; --k) operand.push_back(scalar());
    }
    return {{fields[pick(5)], {{op, operand}}}};
  };

  size_t dropped = 0;
  for (int f = 0; f < 500; ++f) {
    const json filter = ParseFilter(random_filter(3).dump());
    const std::vector<uint32_t> kept = FilterCentroids(store, filter, true);
    dropped += store.centroids.size() - kept.size();
    for (const auto& [doc, centroid] : items) {
      if (MatchesFilter(filter, doc)) {
        EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), centroid))
            << filter.dump() << " dropped centroid " << centroid << " holding " << doc.dump();
      }
    }
  }
  EXPECT_GT(dropped, 0u) << "the filters never pruned anything; the property is vacuous";
}

}  // namespace
}  // namespace zorvex::internal
