# Entry points: `make run` (the program), `make test` (every suite), `make try` (a dictation by
# hand against the stand-in speech server) and `make fuzz` (the readers of outside bytes under
# libFuzzer). Each installs what it needs first, and only that: `make run` builds the program
# and its pages, not the tests, benchmarks or the test fixtures' npm packages.
BUILD ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR ?= $(CURDIR)
# Debug builds would otherwise hash the working folder, so another checkout of the same sources
# (a fresh clone, a second worktree) would compile everything again.
export CCACHE_NOHASHDIR ?= 1
# Extra options for a new build folder's configuration (CI: -DSORVANE_WERROR=ON).
CMAKE_ARGS ?=

.PHONY: run try test deps build program configure configure-program clean deb portable release-build \
        fuzz fuzz-build fuzz-ci

run: program
	./$(BUILD)/sorvane

try: program
	scripts/install-deps.sh try
	scripts/try-dictation.sh $(BUILD)

test: build
	scripts/run-tests.sh $(BUILD)

deps:
	scripts/install-deps.sh test

# A build folder made by `make run` has the tests and benchmarks switched off; the first
# `make test` (or `make build`) switches them on in the same folder.
configure-program:
	scripts/install-deps.sh run
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja \
	  -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_BENCH=OFF $(CMAKE_ARGS); fi

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ] || ! grep -q '^SORVANE_BUILD_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt \
	  || ! grep -q '^SORVANE_BUILD_BENCH:BOOL=ON' $(BUILD)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD) -G Ninja -DSORVANE_BUILD_TESTS=ON -DSORVANE_BUILD_BENCH=ON $(CMAKE_ARGS); fi

# The program and its pages only.
program: configure-program
	cmake --build $(BUILD) -j $(JOBS) --target sorvane

# Everything: the program, the tests, their fixtures and the benchmarks.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The fuzz targets (fuzz/): their own build folder, compiled by clang 16 with libFuzzer, ASan and
# UBSan, from only the sources the readers under test need. `make fuzz` runs each target on its
# seed corpus for FUZZ_SECONDS; CI runs each briefly (`make fuzz-ci`).
FUZZ_BUILD ?= $(BUILD)-fuzz
FUZZ_SECONDS ?= 60

fuzz-build:
	scripts/install-deps.sh fuzz
	@if [ ! -f $(FUZZ_BUILD)/build.ninja ]; then CC=clang-16 CXX=clang++-16 \
	  cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja; fi
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-ci: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) 4

# The two forms the program ships in (see scripts/package.sh), from a release build of their own:
# it searches only the installed and portable places for the local server's script and honours
# none of the development builds' test switches.
RELEASE_BUILD ?= $(BUILD)-release

release-build: deps
	@if [ ! -f $(RELEASE_BUILD)/build.ninja ]; then cmake -S . -B $(RELEASE_BUILD) -G Ninja \
	  -DSORVANE_RELEASE_BUILD=ON -DSORVANE_BUILD_TESTS=OFF -DSORVANE_BUILD_BENCH=OFF; fi
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target sorvane

deb: release-build
	scripts/package.sh deb $(RELEASE_BUILD) $(BUILD)/packages

portable: release-build
	scripts/package.sh portable $(RELEASE_BUILD) $(BUILD)/packages

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD) $(FUZZ_BUILD)
