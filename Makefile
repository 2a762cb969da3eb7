# Front door for newcomers: see README.md.
BUILD     ?= build
ASANBUILD ?= build-asan
BENCHBUILD?= build-bench
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX    ?= /usr/local

.PHONY: all deps test demo bench install clean

all: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@scripts/deps.sh

test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

demo: all
	@scripts/demo.sh $(BUILD)

bench: deps
	cmake -S . -B $(BENCHBUILD) -DCMAKE_BUILD_TYPE=Release -DVEK_TESTS=OFF -DVEK_BENCH=ON
	cmake --build $(BENCHBUILD) -j $(JOBS)
	@bench/run.sh $(BENCHBUILD)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf $(BUILD) $(ASANBUILD) $(BENCHBUILD)
