# The two commands a newcomer needs:
#   make demo   load the plug-in in the reference host and show what it reports
#   make test   build and run every test in every configuration
# Both first install what is missing (tools/install-deps.sh).

CONFIGS := i386 native asan tsan
JOBS ?= $(shell nproc)
CMAKE_FLAGS_i386 := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386.cmake
CMAKE_FLAGS_native :=
CMAKE_FLAGS_asan :=

.PHONY: all deps demo test $(addprefix build-,$(CONFIGS)) $(addprefix test-,$(CONFIGS)) clean
.PHONY: install package
.PHONY: build-fuzz test-fuzz fuzz

all: build-native

deps:
	@bash tools/install-deps.sh

build/%/CMakeCache.txt: | deps
	@cmake -S . -B build/$* -DKVX_CONFIG=$* $(CMAKE_FLAGS_$*) >/dev/null

# Static pattern rules: they apply to phony targets, unlike plain ones.
$(addprefix build-,$(CONFIGS)): build-%: build/%/CMakeCache.txt
	@cmake --build build/$* -j $(JOBS)

# The tests write their temporary files under tmp/ of their build tree, never
# into the machine's /tmp: TMPDIR for scripts and mkstemp, TEST_TMPDIR for
# GoogleTest's TempDir(). Run from inside the build tree.
TREE_TMP = mkdir -p tmp && TMPDIR=$$PWD/tmp TEST_TMPDIR=$$PWD/tmp/

$(addprefix test-,$(CONFIGS)): test-%: build-%
	@echo "== tests: $*"
	@cd build/$* && $(TREE_TMP) ctest --output-on-failure -j $(JOBS)

test: deps $(addprefix test-,$(CONFIGS)) test-fuzz

# The fuzz tree: the sanitized configuration built with clang, with the fuzz
# targets of fuzz/ and their seed corpora. Only the fuzz targets are built
# there and only their tests run: the other tests run in the trees above.
# test-fuzz runs each target for a short bounded time (its smoke test);
# `make fuzz [FUZZ_SECONDS=600]` runs every target that long, side by side,
# each keeping its corpus, findings and log in build/fuzz/fuzz/long/<target>/
# from run to run, and prints the executions of each; FUZZ_WORKERS=N runs N
# fuzzing processes per target (libFuzzer's -fork).
FUZZ_SECONDS ?= 600
FUZZ_WORKERS ?= 1
FUZZ_TARGETS := path_block stream_header renderer wma9 asf_file

build/fuzz/CMakeCache.txt: | deps
	@CC=clang CXX=clang++ cmake -S . -B build/fuzz -DKVX_CONFIG=asan -DKVX_FUZZ=ON >/dev/null

build-fuzz: build/fuzz/CMakeCache.txt
	@cmake --build build/fuzz -j $(JOBS) --target kvx_fuzz

test-fuzz: build-fuzz
	@echo "== tests: fuzz (smoke runs)"
	@cd build/fuzz && $(TREE_TMP) ctest --output-on-failure -j $(JOBS) -L fuzz
	@cat build/fuzz/fuzz/smoke/*/summary.txt

fuzz: build-fuzz
	@pids=; for t in $(FUZZ_TARGETS); do \
	  bash fuzz/run_fuzzer.sh long $(FUZZ_SECONDS) build/fuzz/bin/fuzz_$$t \
	    build/fuzz/fuzz/seeds/$$t build/fuzz/fuzz/long/$$t $(FUZZ_WORKERS) & pids="$$pids $$!"; \
	done; status=0; for p in $$pids; do wait $$p || status=1; done; exit $$status

# The demo builds only what it runs: the plug-in, the log and decoder
# libraries, kvx-play and the sample (target kvx_demo), no test program.
demo: deps build/native/CMakeCache.txt
	@cmake --build build/native -j $(JOBS) --target kvx_demo
	@build/native/bin/kvx-play --plugin-info
	@echo
	@build/native/bin/kvx-play --stats -o build/native/demo.wav
	@echo
	@echo "What the device played: build/native/demo.wav"
	@# Then the same through the sound server, where one answers; where none
	@# does, one line says so and the demo still succeeds.
	@out=$$(build/native/bin/kvx-play -q 2>&1); status=$$?; \
	if [ $$status -eq 0 ]; then echo "Played it through the sound server."; \
	elif echo "$$out" | grep -q "no sound server answers"; then \
	  echo "Not played: $${out#kvx-play: }"; \
	else echo "$$out" >&2; exit $$status; fi

# make soak [SOAK_HOURS=10]: that many hours of audio through one renderer
# session on the virtual clock, failing when peak memory at the end is more
# than 1 MiB above that after the first minute (about 15 s for ten hours);
# then one whole kvx-play session, with a seek, under valgrind's memcheck (a
# few seconds), failing on any error or leak. Native tree only.
SOAK_HOURS ?= 10
.PHONY: soak
soak: deps build-native
	@echo "== soak: $(SOAK_HOURS) h through one session"
	@build/native/bin/kvx-soak --hours $(SOAK_HOURS)
	@echo "== soak: one kvx-play session under valgrind"
	@valgrind --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
	  --keep-debuginfo=yes \
	  build/native/bin/kvx-play build/native/fixtures/tone_44100_s.wma --seek 1:0.5 --stats \
	  -o build/native/soak-valgrind.wav

# make install [PREFIX=/usr/local] [DESTDIR=...] [INSTALL_CONFIG=native]:
# builds what one tree installs (not its tests) and installs it; see
# cmake/install.cmake for the layout. The tree is configured again first, so
# that it knows the install rules however old it is.
PREFIX ?= /usr/local
INSTALL_CONFIG ?= native
install: deps build/$(INSTALL_CONFIG)/CMakeCache.txt
	@cmake build/$(INSTALL_CONFIG) >/dev/null
	@cmake --build build/$(INSTALL_CONFIG) -j $(JOBS) --target kvx_installed_targets
	@DESTDIR="$(DESTDIR)" cmake --install build/$(INSTALL_CONFIG) --prefix "$(PREFIX)"

# make package: the Debian packages of the shipping (i386) and the native
# (amd64) trees in build/packages/: plug-in and player for both, and the
# GStreamer element for amd64 (the only tree of the two that builds it).
PACKAGE_CONFIGS := i386 native
package: deps $(foreach c,$(PACKAGE_CONFIGS),build/$(c)/CMakeCache.txt)
	@rm -rf build/packages && mkdir -p build/packages
	@for c in $(PACKAGE_CONFIGS); do \
	  cmake build/$$c >/dev/null && \
	    cmake --build build/$$c -j $(JOBS) --target kvx_installed_targets || exit 1; \
	  (cd build/$$c && cpack -G DEB -B $(CURDIR)/build/packages/.work-$$c >cpack.log 2>&1) \
	    || { cat build/$$c/cpack.log >&2; exit 1; }; \
	  mv build/packages/.work-$$c/*.deb build/packages/ && rm -rf build/packages/.work-$$c; \
	done
	@ls -1 build/packages/*.deb

# make bench [BENCH_RUNS=21] [REALTIME_ROUNDS=3]: builds the benchmarks in
# the native tree and runs them: the micro-benchmarks (kvx-bench), then the
# whole-process comparisons of bench/compare.sh (kvx-play against a direct
# decode and ffmpeg, callgrind's instruction shares, peak memory), then
# bench/realtime.sh (kvx-play, ffplay and gst-play-1.0 playing into one
# private sound server: CPU and wake-ups per minute of audio, about 5
# minutes a round). Not part of make test.
BENCH_RUNS ?= 21
REALTIME_ROUNDS ?= 3
.PHONY: bench
bench: deps build/native/CMakeCache.txt
	@cmake build/native >/dev/null
	@cmake --build build/native -j $(JOBS) --target kvx_bench
	@build/native/bin/kvx-bench
	@bash bench/compare.sh build/native $(BENCH_RUNS)
	@bash bench/realtime.sh build/native $(REALTIME_ROUNDS)

# make damage-sweep [SWEEP_COUNT=12]: the damaged-file sweep in the native
# tree (bench/damage_sweep.sh): the element, the libav decoder and kvx-play on
# damaged copies of six fixtures (SWEEP_COUNT of each kind of damage, 288 by
# default, about a minute), and the table of the audio each recovered.
SWEEP_COUNT ?= 12
.PHONY: damage-sweep
damage-sweep: deps build/native/CMakeCache.txt
	@cmake build/native >/dev/null
	@cmake --build build/native -j $(JOBS) --target kvx_damage_sweep
	@JOBS=$(JOBS) bash bench/damage_sweep.sh build/native $(SWEEP_COUNT)

clean:
	rm -rf build
