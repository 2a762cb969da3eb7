# Front door for newcomers: see README.md.
BUILD     ?= build
ASANBUILD ?= build-asan
BENCHBUILD?= build-bench
FUZZBUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CLANGXX   ?= $(shell command -v clang++ || command -v clang++-14)
CLANG     ?= $(shell command -v clang || command -v clang-14)
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX    ?= /usr/local
DEBBUILD  ?= build-deb

.PHONY: all deps test demo bench fuzz fuzz-build fuzz-replay nightly install deb clean format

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

# The fuzz targets, built with clang in a project of their own; `make fuzz`
# fuzzes each for FUZZ_SECONDS, `make fuzz-replay` runs the saved inputs.
fuzz-build: deps
	cmake -S fuzz -B $(FUZZBUILD) -DCMAKE_CXX_COMPILER=$(CLANGXX) -DCMAKE_C_COMPILER=$(CLANG)
	cmake --build $(FUZZBUILD) -j $(JOBS)

fuzz: fuzz-build
	@fuzz/run.sh $(FUZZBUILD) fuzz $(FUZZ_SECONDS)

fuzz-replay: fuzz-build
	@fuzz/run.sh $(FUZZBUILD) replay

# The long forms of the fault tests: 200 killed keyring rewrites, and the
# full-disk runs on a tmpfs and under a file size limit.
nightly: all
	@tests/crash/kill_rewrites.sh $(BUILD) 200
	@tests/crash/full_disk.sh $(BUILD)
	@FULL_DISK_MODE=ulimit tests/crash/full_disk.sh $(BUILD)

# The prefix is compiled in (where vek looks for its help and translation
# files), so the build is configured for it; DESTDIR stages the tree.
install: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS)
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

# A Debian package installing under /usr, built without the test suite.
deb:
	cmake -S . -B $(DEBBUILD) -DCMAKE_BUILD_TYPE=Release -DVEK_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(DEBBUILD) -j $(JOBS)
	cd $(DEBBUILD) && cpack -G DEB
	@ls $(DEBBUILD)/package/*.deb

# Applies the one code style (.clang-format) to every C++ file.
format:
	@scripts/format.sh

clean:
	rm -rf $(BUILD) $(ASANBUILD) $(BENCHBUILD) $(DEBBUILD) $(FUZZBUILD)
