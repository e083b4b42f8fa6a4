// How a DBConfig shows in Python: DBConfig('postgres', table_name='items',
// connection_string=<hidden>). The connection string usually carries a
// password, so it is never shown. Call with the interpreter lock held.
#ifndef ZORVEX_BINDINGS_DB_CONFIG_REPR_H_
#define ZORVEX_BINDINGS_DB_CONFIG_REPR_H_

#include <string>

#include "base/db_config.h"

namespace zorvex::bindings {

std::string DBConfigRepr(const DBConfig& config);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_DB_CONFIG_REPR_H_
