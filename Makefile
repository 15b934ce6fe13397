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
	cmake --build build/release -j $(JOBS) --target quenlor-agent quenlor

run: build
	./build/release/agent/cmd/quenlor/quenlor-agent run --wait-login $(ARGS)

desktop: build
	./build/release/desktop/cmd/quenlor/quenlor $(ARGS)

test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	fuzz/run.sh build/fuzz $(FUZZ_SECONDS)
	cd build/test && ctest -j $(JOBS) --output-on-failure

bench: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	@for b in build/release/bench/bench_*; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf build
