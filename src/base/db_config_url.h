// DBConfig from one URL, the way scripts and configuration files name a
// store:
//   memory://                              this process only
//   sqlite:///relative/file.db             a local database file (a fourth
//   sqlite:////absolute/file.db            slash starts an absolute path)
//   postgresql://user:pw@host:5432/db      (or postgres://), handed to libpq
//   redis://host:6379/0                    (rediss:// for TLS)
// Every form but memory:// may end in "?table=<name>", the table name, which
// the PostgreSQL form needs; the PostgreSQL URL keeps its other parameters. A pure function; any thread.
#ifndef ZORVEX_BASE_DB_CONFIG_URL_H_
#define ZORVEX_BASE_DB_CONFIG_URL_H_

#include <string>

#include "base/db_config.h"

namespace zorvex {

// Throws std::invalid_argument for another scheme, a missing part, or a Redis
// URL with a password or user (the Redis store takes neither). Messages never
// repeat the URL, which may hold a password.
DBConfig DBConfigFromUrl(const std::string& url);

}  // namespace zorvex

#endif  // ZORVEX_BASE_DB_CONFIG_URL_H_
