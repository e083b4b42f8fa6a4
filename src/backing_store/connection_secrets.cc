/*
 * Finds every string that could be the password in a PostgreSQL connection string and masks it in
 * any text. The constructor gathers candidates from three readings (libpq's own parse, a key=value
 * scan and a URI scan), drops empty and repeated ones, and sorts the rest longest first. Redact
 * then replaces each occurrence with kMask.
 */
#include "backing_store/connection_secrets.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zorvex::internal::backing_store {
namespace {

constexpr char kPasswordKeyword[] = "password";

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" is decoded only when two hex digits follow it, so "a%41b" gives "aAb", while "%4" at
    // the end and "%zz" are kept as written.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Values given to "password" in key=value form, as written and unescaped; also
// the tail of a token that glues a value to the keyword without "=", which
// libpq quotes back in its error.
void KeyValueCandidates(const std::string& s, std::vector<std::string>& out) {
  const size_t keyword_length = std::strlen(kPasswordKeyword);
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const size_t token = i;
    while (i < s.size() && !IsSpace(s[i]) && s[i] != '=') ++i;
    const std::string keyword = s.substr(token, i - token);
    size_t j = i;
    while (j < s.size() && IsSpace(s[j])) ++j;
    if (j >= s.size() || s[j] != '=') {
      if (keyword.size() > keyword_length &&
          keyword.compare(0, keyword_length, kPasswordKeyword) == 0) {
        out.push_back(keyword.substr(keyword_length));
      }
      // An empty token means `i` stopped on "=" with no keyword before it; stepping past it keeps
      // the loop moving.
      if (i == token) ++i;  // a stray "=" or similar; move on
      continue;
    }
    ++j;
    while (j < s.size() && IsSpace(s[j])) ++j;
    const size_t value_start = j;
    std::string unescaped;
    if (j < s.size() && s[j] == '\'') {
      for (++j; j < s.size() && s[j] != '\''; ++j) {
        if (s[j] == '\\' && j + 1 < s.size()) ++j;
        unescaped.push_back(s[j]);
      }
      if (j < s.size()) ++j;
    } else {
      for (; j < s.size() && !IsSpace(s[j]); ++j) {
        if (s[j] == '\\' && j + 1 < s.size()) ++j;
        unescaped.push_back(s[j]);
      }
    }
    if (keyword == kPasswordKeyword) {
      // Both the written form (quotes and backslashes included) and the unescaped value are kept,
      // since either may show up in a message.
      out.push_back(s.substr(value_start, j - value_start));
      out.push_back(unescaped);
    }
    i = j;
  }
}

// The password of a postgresql:// or postgres:// URI (user:password@host) and
// of a "password" query parameter, as written and percent-decoded.
void UriCandidates(const std::string& s, std::vector<std::string>& out) {
  size_t start = 0;
  for (const char* prefix : {"postgresql://", "postgres://"}) {
    // `start` stays 0 unless one of the prefixes matches, and 0 then means "not a URI".
    if (s.compare(0, std::strlen(prefix), prefix) == 0) start = std::strlen(prefix);
  }
  if (start == 0) return;
  const size_t at = s.find_first_of("@/", start);
  // A password is read only when "@" comes before the first "/" after the scheme, so an "@" in the
  // path or query is not taken as one.
  if (at != std::string::npos && s[at] == '@') {
    const size_t colon = s.find(':', start);
    if (colon != std::string::npos && colon < at) {
      const std::string raw = s.substr(colon + 1, at - colon - 1);
      out.push_back(raw);
      out.push_back(PercentDecoded(raw));
    }
  }
  const size_t query = s.find('?', start);
  if (query == std::string::npos) return;
  size_t i = query + 1;
  // Using `<=` lets a trailing empty pair be visited. The loop ends once `end + 1` passes the
  // string's size.
  while (i <= s.size()) {
    size_t end = s.find('&', i);
    if (end == std::string::npos) end = s.size();
    const std::string pair = s.substr(i, end - i);
    const size_t eq = pair.find('=');
    if (eq != std::string::npos && PercentDecoded(pair.substr(0, eq)) == kPasswordKeyword) {
      out.push_back(pair.substr(eq + 1));
      out.push_back(PercentDecoded(pair.substr(eq + 1)));
    }
    i = end + 1;
  }
}

// What libpq itself reads as the password, when the string parses.
void ParsedCandidate(const std::string& s, std::vector<std::string>& out) {
  char* error = nullptr;
  // On failure libpq returns null and may still allocate an error text, which is freed either way.
  PQconninfoOption* options = PQconninfoParse(s.c_str(), &error);
  if (error != nullptr) PQfreemem(error);
  if (options == nullptr) return;
  // The option array ends with an entry whose keyword is null.
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, kPasswordKeyword) == 0 && option->val != nullptr) {
      out.push_back(option->val);
    }
  }
  PQconninfoFree(options);
}

}  // namespace

ConnectionSecrets::ConnectionSecrets(const std::string& connection_string) {
  std::vector<std::string> candidates;
  ParsedCandidate(connection_string, candidates);
  KeyValueCandidates(connection_string, candidates);
  UriCandidates(connection_string, candidates);
  for (std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    if (std::find(secrets_.begin(), secrets_.end(), candidate) == secrets_.end()) {
      secrets_.push_back(std::move(candidate));
    }
  }
  // Longest first: a shorter secret contained in a longer one would otherwise be masked first and
  // leave the rest of the longer one showing.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string ConnectionSecrets::Redact(std::string text) const {
  for (const std::string& secret : secrets_) {
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + std::strlen(kMask))) {
      text.replace(at, secret.size(), kMask);
    }
  }
  return text;
}

std::string RedactedConnectionString(const std::string& connection_string) {
  return ConnectionSecrets(connection_string).Redact(connection_string);
}

}  // namespace zorvex::internal::backing_store
