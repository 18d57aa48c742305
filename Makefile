# Two entry points: `make run` and `make test`. Each installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: run test deps build configure clean deb portable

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

# The two forms the program ships in (see scripts/package.sh).
deb: build
	scripts/package.sh deb $(BUILD)

portable: build
	scripts/package.sh portable $(BUILD)

clean:
	rm -rf $(BUILD)
