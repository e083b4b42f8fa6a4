# The two commands of the README: `make demo` and `make test`. Everything else is a step of theirs.
VENV    := .venv
PYTHON  := $(VENV)/bin/python
RELEASE := build/release
ASAN    := build/asan
FUZZ    := build/fuzz
DIST    := build/dist

.PHONY: demo test setup setup-full build module wheel test-wheel asan fuzz fuzz-build bench \
  bench-large stress clean

# Only what the quickstart needs: the base setup and the module, no C++ tests.
demo: module
	$(PYTHON) examples/quickstart.py

test: build asan fuzz-build wheel
	bash scripts/run_tests.sh

setup:
	bash scripts/setup.sh

setup-full:
	bash scripts/setup.sh --full

# The module alone, installed into .venv. After a `make build` the tree keeps its C++ tests.
module: setup
	$(PYTHON) -m pip install --no-build-isolation -q -C build-dir=$(RELEASE) .

# One release build serves the installed module, the C++ tests and the wheel.
MODULE_BUILD := --no-build-isolation -q -C build-dir=$(RELEASE) -C cmake.define.ZV_BUILD_TESTS=ON
build: setup-full
	$(PYTHON) -m pip install $(MODULE_BUILD) .

# The module as a manylinux wheel in $(DIST), carrying every library it needs beyond the system's.
# It packages the release build of `make build`: nothing is compiled again.
wheel: build
	rm -rf $(DIST)
	$(PYTHON) -m pip wheel $(MODULE_BUILD) --no-deps -w $(DIST)/linux .
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH auditwheel repair -w $(DIST) $(DIST)/linux/zorvexdb_lite-*.whl

# The wheel installed into a new environment, with examples/quickstart.py and the server-less
# Python tests run from there (make test runs the same).
test-wheel: wheel
	bash scripts/test_wheel.sh $(DIST)

asan: setup-full
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZV_BUILD_MODULE=OFF -DZV_BUILD_TESTS=ON -DZV_SANITIZE=ON
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(ASAN)

# The libFuzzer targets of fuzz/, built with clang, AddressSanitizer and UndefinedBehaviorSanitizer.
fuzz-build: setup-full
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZV_BUILD_MODULE=OFF -DZV_BUILD_FUZZ=ON
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(FUZZ) --target fuzzers

# Each fuzz target for a minute (make test gives each a few seconds).
fuzz: fuzz-build
	bash scripts/fuzz.sh 60

bench: setup-full
	bash scripts/bench.sh

# The index benchmark of bench/ at the edition's limit of 1,000,000 items (minutes, several GB).
bench-large: build
	$(PYTHON) -m pip install -q -r requirements-bench.txt
	$(PYTHON) bench/index_bench.py 1000000

# The long stress run: SECONDS per store (default 600), SEED (default random), STORES (default
# "memory sqlite postgres"). `make test` runs a short one.
SECONDS ?= 600
SEED    ?=
STORES  ?= memory sqlite postgres
stress: build
	bash scripts/stress.sh "$(SECONDS)" "$(SEED)" "$(STORES)"

clean:
	rm -rf build
