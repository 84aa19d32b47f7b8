# make run    bootstrap, build and start the desktop program sidewell where there is a display,
#             else sidewell-engine, the whole engine without a window, on the stand-in Mac
#             (RUN_ARGS passes options, e.g. RUN_ARGS="--port-base 48800")
# make test   bootstrap, sanitizer build, every unit test
# make bench  release build, every benchmark (the page's too, with its sizes)
# make fuzz   clang fuzz build, each target for FUZZ_SECONDS
# make tsan   ThreadSanitizer build of the streaming core's, the application service's and the
#             account service's tests
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
BUILD ?= build

.PHONY: bootstrap run test build-test bench fuzz tsan clean

bootstrap:
	@scripts/bootstrap

build-test: bootstrap
	cmake -S . -B $(BUILD)/test -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DSIDEWELL_SANITIZE=ON -DSIDEWELL_WERROR=ON
	cmake --build $(BUILD)/test -j $(JOBS)

HEADLESS := sidewell-engine

run: bootstrap
	cmake -S . -B $(BUILD)/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@if [ -n "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  cmake --build $(BUILD)/run -j $(JOBS) --target sidewell && exec $(BUILD)/run/bin/sidewell $(RUN_ARGS); \
	else \
	  echo "make run: no display (DISPLAY and WAYLAND_DISPLAY are unset): starting the headless $(HEADLESS) instead"; \
	  cmake --build $(BUILD)/run -j $(JOBS) --target $(HEADLESS) && exec $(BUILD)/run/bin/$(HEADLESS) $(RUN_ARGS); \
	fi

test: build-test
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(BUILD)/test --output-on-failure -j $(JOBS)

bench: bootstrap
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DSIDEWELL_BENCH=ON -DBUILD_TESTING=OFF -DSIDEWELL_WERROR=ON
	cmake --build $(BUILD)/release -j $(JOBS)
	@set -e; for b in $(BUILD)/release/bench/*_bench; do echo "== $$b"; $$b; done
	@echo "== the page (vitest bench)"; npm run --silent bench
	@echo "== the page in the browser"; SIDEWELL_PAGE_DIST=$(CURDIR)/$(BUILD)/release/apps/desktop-ui/dist npm run --silent bench:browser
	@node apps/desktop-ui/scripts/sizes.mjs $(BUILD)/release/apps/desktop-ui/dist

fuzz: bootstrap
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSIDEWELL_FUZZ=ON -DSIDEWELL_WERROR=ON
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	@scripts/run-fuzzers $(BUILD)/fuzz/fuzz $(FUZZ_SECONDS)

tsan: bootstrap
	cmake -S . -B $(BUILD)/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIDEWELL_WERROR=OFF \
	  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
	cmake --build $(BUILD)/tsan -j $(JOBS) --target sidewell_host_core_test sidewell_host_app_test \
	  sidewell_account_test
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD)/tsan/libs/host_core/sidewell_host_core_test
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD)/tsan/libs/host_app/sidewell_host_app_test
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 $(BUILD)/tsan/libs/account/sidewell_account_test

clean:
	rm -rf $(BUILD)
