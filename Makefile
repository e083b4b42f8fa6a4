# The two commands of the README: `make demo` and `make test`. Everything else is a step of theirs.
VENV    := .venv
PYTHON  := $(VENV)/bin/python
RELEASE := build/release
ASAN    := build/asan
FUZZ    := build/fuzz

.PHONY: demo test setup build module asan fuzz fuzz-build bench bench-large stress clean

demo: build
	$(PYTHON) examples/quickstart.py

test: build asan fuzz-build
	bash scripts/run_tests.sh

setup:
	bash scripts/setup.sh

# One release build serves both the installed module and the C++ tests.
build: setup
	$(PYTHON) -m pip install --no-build-isolation -q \
	  -C build-dir=$(RELEASE) -C cmake.define.ZV_BUILD_TESTS=ON .

asan: setup
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DZV_BUILD_MODULE=OFF -DZV_BUILD_TESTS=ON -DZV_SANITIZE=ON
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(ASAN)

# The libFuzzer targets of fuzz/, built with clang, AddressSanitizer and UndefinedBehaviorSanitizer.
fuzz-build: setup
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DZV_BUILD_MODULE=OFF -DZV_BUILD_FUZZ=ON
	PATH=$(CURDIR)/$(VENV)/bin:$$PATH cmake --build $(FUZZ) --target fuzzers

# Each fuzz target for a minute (make test gives each a few seconds).
fuzz: fuzz-build
	bash scripts/fuzz.sh 60

bench: setup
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
