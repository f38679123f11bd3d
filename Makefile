# The two commands a newcomer needs:
#   make demo   load the plug-in in the reference host and show what it reports
#   make test   build and run every test in every configuration
# Both first install what is missing (tools/install-deps.sh).

CONFIGS := i386 native asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS_i386 := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/i386.cmake
CMAKE_FLAGS_native :=
CMAKE_FLAGS_asan :=

.PHONY: all deps demo test $(addprefix build-,$(CONFIGS)) $(addprefix test-,$(CONFIGS)) clean

all: build-native

deps:
	@bash tools/install-deps.sh

build/%/CMakeCache.txt: | deps
	@cmake -S . -B build/$* -DKVX_CONFIG=$* $(CMAKE_FLAGS_$*) >/dev/null

# Static pattern rules: they apply to phony targets, unlike plain ones.
$(addprefix build-,$(CONFIGS)): build-%: build/%/CMakeCache.txt
	@cmake --build build/$* -j $(JOBS)

$(addprefix test-,$(CONFIGS)): test-%: build-%
	@echo "== tests: $*"
	@cd build/$* && ctest --output-on-failure -j $(JOBS)

test: deps $(addprefix test-,$(CONFIGS))

demo: deps build-native
	@build/native/bin/kvx-play --plugin-info

clean:
	rm -rf build
