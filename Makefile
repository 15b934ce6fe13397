# quenlor: `make run` starts the agent, `make desktop` the desktop application, `make test` runs every test,
# `make bench` the benchmarks.
JOBS ?= $(shell nproc)
# How long `make test` runs each fuzz target; run longer by hand with fuzz/run.sh.
FUZZ_SECONDS ?= 15
GEN := -G Ninja

.PHONY: deps build run desktop test bench clean

deps:
	@scripts/install-deps

build/release/build.ninja:
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release

build/test/build.ninja:
	cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DQUENLOR_SANITIZE=ON

build: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target quenlor-agent quenlor brindlecast

run: build
	./build/release/agent/cmd/quenlor/quenlor-agent run --wait-login $(ARGS)

desktop: build
	./build/release/desktop/cmd/quenlor/quenlor $(ARGS)

# The fuzz project builds while the tests run, at the lowest priority, so
# that it takes only the processors the tests leave idle (tests waiting on
# servers, programs and the last long cases); its targets run once both are
# done. A failure of any of the three fails the target, with its output.
# The build runs in a session of its own, ended with the recipe.
test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	@mkdir -p build; \
	echo "== building the fuzz targets in the background (build/fuzz-build.log)"; \
	setsid nice -n 19 fuzz/run.sh --build-only build/fuzz >build/fuzz-build.log 2>&1 & fuzz_build=$$!; \
	trap '[ -z "$$fuzz_build" ] || kill -s TERM -- -$$fuzz_build 2>/dev/null' EXIT; \
	trap 'exit 130' INT TERM; \
	tests=0; (cd build/test && ctest -j $(JOBS) --output-on-failure) || tests=$$?; \
	built=0; wait $$fuzz_build || built=$$?; fuzz_build=; \
	if [ $$built -ne 0 ]; then cat build/fuzz-build.log; echo "== the fuzz build failed"; fi; \
	fuzzed=0; [ $$built -ne 0 ] || fuzz/run.sh build/fuzz $(FUZZ_SECONDS) || fuzzed=$$?; \
	[ $$tests -eq 0 ] || echo "== some tests failed (above)"; \
	[ $$tests -eq 0 ] && [ $$built -eq 0 ] && [ $$fuzzed -eq 0 ]

bench: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	@for b in build/release/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf build
