# vantle: the two commands a new machine needs are `make run` and `make test`.
PREFIX ?= /usr/local
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# A test spends part of its time waiting on the daemons, shells and tmux
# servers it starts; running twice as many tests as build jobs fills those
# waits with another test's work.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
VANTLE_HOME ?= $(HOME)/.vantle

.PHONY: all deps build run test install clean

all: build

deps:
	./scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTLE_BUILD_TESTS=OFF
	cmake --build $(BUILD_DIR) -j $(JOBS) --target vantle

run: build
	./$(BUILD_DIR)/vantle bus run --home "$(VANTLE_HOME)"

test: deps
	cmake -S . -B $(TEST_BUILD_DIR) -DCMAKE_BUILD_TYPE=Debug -DVANTLE_SANITIZE=ON -DVANTLE_BUILD_TESTS=ON -DVANTLE_WERROR=ON
	JOBS=$(JOBS) ./scripts/thread-safety-check.sh $(TEST_BUILD_DIR)
	cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	cd $(TEST_BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

install: build
	install -d "$(DESTDIR)$(PREFIX)/bin"
	install -m 0755 $(BUILD_DIR)/vantle "$(DESTDIR)$(PREFIX)/bin/vantle"

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR)
