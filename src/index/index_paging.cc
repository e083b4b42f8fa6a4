// EncryptedIndex: the reads that page through stored items or pick them by
// their metadata, and the delete that a filter drives. They walk the data
// store's keys in ascending order, a round of records at a time, so a page
// near the start reads little and no call holds the whole index decrypted.
#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/item_retrieval.h"
#include "core/item_scan.h"
#include "filter/filter_language.h"
#include "filter/post_filtering.h"
#include "index/encrypted_index.h"
#include "index/operation_guard.h"

namespace zorvex {
namespace {

// Records decrypted per round of a walk.
constexpr uint64_t kPageRound = 4096;

bool SelectsSomething(const std::string& filters) {
  const nlohmann::json filter = internal::ParseFilter(filters);
  return !(filter.is_null() || (filter.is_structured() && filter.empty()));
}

// The ids of the scanned items whose metadata matches `filters`, in scan
// order: the exact test a query applies to its candidates.
std::vector<std::string> MatchingIDs(internal::ItemScan&& scan, const std::string& filters) {
  internal::ListItems items;
  items.ids = std::move(scan.ids);
  items.list_offsets = {0, items.ids.size()};
  items.payloads = std::move(scan.payloads);
  items.metadata = std::move(scan.metadata);
  return internal::PostFiltering(items, filters).ids;
}

}  // namespace

std::vector<std::string> EncryptedIndex::PageIDs(const PageParams& page) {
  // Parsed first: a filter that does not parse fails before anything is read.
  const bool filtered = SelectsSomething(page.filters);
  const uint64_t wanted = page.limit.value_or(std::numeric_limits<uint64_t>::max());
  std::vector<std::string> ids;
  if (wanted == 0) return ids;
  std::vector<uint64_t> keys = core_->data_store().GetAllKeys();
  std::sort(keys.begin(), keys.end());
  // Without a filter every record is a match, so the offset is skipped unread.
  uint64_t next = filtered ? 0 : std::min<uint64_t>(page.offset, keys.size());
  uint64_t to_skip = filtered ? page.offset : 0;
  while (next < keys.size() && ids.size() < wanted) {
    const uint64_t round =
        filtered ? kPageRound : std::min<uint64_t>(kPageRound, wanted - ids.size());
    const uint64_t end = std::min<uint64_t>(keys.size(), next + round);
    internal::ItemScan scan = internal::RetrieveItemsByKeys(
        *core_, std::vector<uint64_t>(keys.begin() + next, keys.begin() + end));
    next = end;
    std::vector<std::string> matched =
        filtered ? MatchingIDs(std::move(scan), page.filters) : std::move(scan.ids);
    for (std::string& id : matched) {
      if (to_skip > 0) {
        --to_skip;
        continue;
      }
      if (ids.size() == wanted) break;
      ids.push_back(std::move(id));
    }
  }
  return ids;
}

std::vector<std::string> EncryptedIndex::ListIDsPage(const PageParams& page) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return GuardOperation("ListIDs", telemetry_.get(), [&] {
    logger_.Info("Listing a page of item IDs");
    CheckCurrent();
    std::vector<std::string> ids = PageIDs(page);
    CountUsage(internal::TelemetryEventType::Get, ids.size());
    return ids;
  });
}

std::vector<GetResult> EncryptedIndex::GetPage(const PageParams& page,
                                               const std::vector<internal::ItemField>& fields) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return GuardOperation("Get", telemetry_.get(), [&] {
    logger_.Info("Get a page of items");
    CheckCurrent();
    const std::vector<std::string> ids = PageIDs(page);
    // The walk read ids and metadata; the page's fields are read once more by
    // id, which also brings contents, kept in another store.
    std::vector<GetResult> results = ToGetResults(internal::RetrieveItems(*core_, ids, fields));
    CountUsage(internal::TelemetryEventType::Get, ids.size());
    return results;
  });
}

uint64_t EncryptedIndex::Count(const std::string& filters) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return GuardOperation("Count", telemetry_.get(), [&]() -> uint64_t {
    logger_.Info("Counting items");
    CheckCurrent();
    // The data store holds one record per stored item: no need to read them.
    if (!SelectsSomething(filters)) return core_->data_store().CountItems();
    PageParams page;
    page.filters = filters;
    return PageIDs(page).size();
  });
}

uint64_t EncryptedIndex::DeleteWhere(const std::string& filters) {
  const std::lock_guard<std::mutex> lock(mutex_);
  return GuardOperation("Delete", telemetry_.get(), [&]() -> uint64_t {
    logger_.Info("Deleting the items a filter selects");
    CheckCurrent();
    if (!SelectsSomething(filters)) {
      const char* message = "A filtered delete needs a filter that selects something; to delete "
                            "every item, delete the index.";
      logger_.Error(message);
      throw std::invalid_argument(message);
    }
    PageParams page;
    page.filters = filters;
    const std::vector<std::string> ids = PageIDs(page);
    if (!ids.empty()) internal::DeleteItems(*core_, ids);
    logger_.Info("Deleted " + std::to_string(ids.size()) + " items.");
    CountUsage(internal::TelemetryEventType::Delete, ids.size());
    return ids.size();
  });
}

}  // namespace zorvex
