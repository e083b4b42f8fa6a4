// Locations as Python callers give them: a DBConfig, or a URL str that
// DBConfig.from_url reads; and where an index's configuration items go when
// only its index location is named. Call with the interpreter lock held.
#ifndef ZORVEX_BINDINGS_LOCATION_ARGUMENT_H_
#define ZORVEX_BINDINGS_LOCATION_ARGUMENT_H_

#include <pybind11/pybind11.h>

#include "base/db_config.h"

namespace zorvex::bindings {

// Throws TypeError naming `what` for anything but a DBConfig or a str.
DBConfig LocationOf(pybind11::handle location, const char* what);

// With the index too, but PostgreSQL keeps them in a table of another layout,
// so in the index table's name + "_config".
DBConfig ConfigLocationBeside(const DBConfig& index);

}  // namespace zorvex::bindings

#endif  // ZORVEX_BINDINGS_LOCATION_ARGUMENT_H_
