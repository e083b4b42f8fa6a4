// The JSON library's failure messages quote the input they stopped at ("...;
// last read: '<text>'"), and that input is someone's metadata or filter value.
// What a message or log line may show is the message without that quote.
#ifndef ZORVEX_FILTER_JSON_ERROR_H_
#define ZORVEX_FILTER_JSON_ERROR_H_

#include <string>

namespace zorvex::internal {

inline std::string JsonErrorText(const std::string& message) {
  const size_t quote = message.find("; last read:");
  return quote == std::string::npos ? message : message.substr(0, quote);
}

}  // namespace zorvex::internal

#endif  // ZORVEX_FILTER_JSON_ERROR_H_
