# Front door for newcomers: see README.md.
BUILD     ?= build
ASANBUILD ?= build-asan
BENCHBUILD?= build-bench
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
PREFIX    ?= /usr/local
DEBBUILD  ?= build-deb

.PHONY: all deps test demo bench install deb clean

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

clean:
	rm -rf $(BUILD) $(ASANBUILD) $(BENCHBUILD) $(DEBBUILD)
