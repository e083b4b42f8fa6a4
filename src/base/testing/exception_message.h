// MessageOf (tests only): what a call throws, as text, so that tables of cases
// can compare refusals with one EXPECT_EQ. Only the named exception type is
// caught: any other escapes and fails the test as itself.
#ifndef ZORVEX_BASE_TESTING_EXCEPTION_MESSAGE_H_
#define ZORVEX_BASE_TESTING_EXCEPTION_MESSAGE_H_

#include <string>

namespace zorvex::testing {

// The message of the `Exception` that `call` throws, or "" when it returns.
template <typename Exception, typename Call>
std::string MessageOf(Call&& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace zorvex::testing

#endif  // ZORVEX_BASE_TESTING_EXCEPTION_MESSAGE_H_
