# Entry points for people and CI. Every target installs its own dependencies first.
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: deps build run test bench fuzz thread-safety deb clean

deps:
	bash scripts/deps.sh

build: deps
	cmake --preset debug >/dev/null
	cmake --build --preset debug -j $(JOBS)

# A development central server and an agent connected to it, both on loopback under ./run
# (run/conf/agent.yml keeps every address on loopback); one demo task is run and its result
# shown, then both keep running until Ctrl-C.
run: build
	bash scripts/run.sh build/debug run

test: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	cd build/asan && ctest --output-on-failure -j $(JOBS) --timeout 300 $(CTEST_ARGS)

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	bash bench/run.sh build/release

fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/fuzz.sh build/fuzz

thread-safety: deps
	cmake --preset thread-safety >/dev/null
	cmake --build --preset thread-safety -j $(JOBS)

# The Debian package, from a plain Release configuration as a packager builds it, into dist/.
deb: deps
	cmake -S . -B build/deb -G Ninja -DCMAKE_BUILD_TYPE=Release -DZINTRA_BUILD_TESTS=OFF \
		-DZINTRA_BUILD_BENCH=OFF >/dev/null
	cmake --build build/deb -j $(JOBS)
	cd build/deb && cpack -G DEB >/dev/null
	bash scripts/check-deb.sh dist/zintra-agent_*.deb

clean:
	rm -rf build dist
