// FailingAllocations (tests only): while one lives, every operator new of
// exactly the chosen size throws std::bad_alloc (or returns null, for the
// nothrow forms), on whichever thread asks, so that a test can run a failed
// allocation inside a parallel region and see what the operation makes of it.
// The replacement operator new and delete that make this work are defined in
// failing_allocations.cc, which only the test binary links. One at a time.
#ifndef ZORVEX_BASE_TESTING_FAILING_ALLOCATIONS_H_
#define ZORVEX_BASE_TESTING_FAILING_ALLOCATIONS_H_

#include <cstddef>

namespace zorvex::testing {

class FailingAllocations {
 public:
  // `size` should be one that nothing else asks for meanwhile (an odd, large one).
  explicit FailingAllocations(size_t size);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // Allocations refused so far.
  size_t refused() const;
};

}  // namespace zorvex::testing

#endif  // ZORVEX_BASE_TESTING_FAILING_ALLOCATIONS_H_
