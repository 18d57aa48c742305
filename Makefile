# Two entry points: `make run` and `make test`. Each installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR ?= $(CURDIR)
# Debug builds would otherwise hash the working folder, so another checkout of the same sources
# (a fresh clone, a second worktree) would compile everything again.
export CCACHE_NOHASHDIR ?= 1

.PHONY: run test deps build configure clean deb portable release-build

run: build
	./$(BUILD)/sorvane

test: build
	scripts/run-tests.sh $(BUILD)

deps:
	scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja; fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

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
	rm -rf $(BUILD) $(RELEASE_BUILD)
