# Quick start:
#   make demo   set up, build, and run the main job against the built-in simulator
#   make test   set up, build, and run the whole suite (normal and sanitizer builds,
#               and the Windows build's tests under Wine)
#   make test-win       only the Windows build (mingw-w64) and its tests under Wine
#   make test-win32     the 32-bit Windows build and its unit test programs under 32-bit Wine
#   make package-win    the Windows products as a zip, in build-win

PACKAGES := g++ cmake make pkg-config libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev qt6-base-dev nlohmann-json3-dev dpkg-dev debhelper help2man lintian \
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix mingw-w64-tools wine wine64 googletest xvfb wine32:i386
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD := build
BUILD_ASAN := build-asan
BUILD_TSAN := build-tsan
BUILD_FUZZ := build-fuzz
# The Windows build: cross-compiled with mingw-w64, its tests run under Wine
# (one Wine prefix inside the folder, ended after the run).
BUILD_WIN := build-win
# The 32-bit Windows build (i686); its portable unit test programs run under 32-bit Wine.
BUILD_WIN32 := build-win32
WIN32_UNIT_TESTS := ^Windows\.(hostvalue|platform|runtime|diagnostics|config|fins|driver)$$
# The other build types CI builds (products only, no tests): build-release, build-minsizerel.
EXTRA_TYPES := Release MinSizeRel
# The project's own builds treat warnings as errors; a plain cmake build does not.
CMAKE_FLAGS := -DHALVORN_WERROR=ON
FUZZ_TARGETS := fuzz_hostlink_reply fuzz_datagram_reply fuzz_hostlink_decode fuzz_plc_responder fuzz_older_request
FUZZ_SECONDS ?= 20
CTEST_FLAGS := --output-on-failure -j $(JOBS)

.PHONY: all setup build demo package test test-normal test-asan test-tsan build-types fuzz build-win test-win package-win build-win32 test-win32 clean

all: build

# Installs what is missing with apt-get when run as root; otherwise prints the line to run.
setup:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = "0" ]; then \
	    echo "Installing:$$missing"; \
	    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	  else \
	    echo "Missing packages. Run:"; echo "  sudo apt-get install -y$$missing"; exit 1; \
	  fi; \
	fi

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The simulator runs inside halvorn; the driver is loaded from $(BUILD)/bin like any host does.
demo: build
	$(BUILD)/bin/halvorn demo

# The Debian packages of the build (debhelper, packaging/debian) in $(BUILD)/packages,
# checked by lintian (an error fails).
package: build
	packaging/make-debs.sh $(BUILD) $(BUILD)/packages

test-normal: build
	cd $(BUILD) && ctest $(CTEST_FLAGS)

test-asan: setup
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) -DHALVORN_SANITIZE=address,undefined -DHALVORN_BUILD_BENCH=OFF
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest $(CTEST_FLAGS)

# Concurrency tests (suites named *Concurrency*) under ThreadSanitizer.
test-tsan: setup
	cmake -S . -B $(BUILD_TSAN) -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) -DHALVORN_SANITIZE=thread -DHALVORN_BUILD_BENCH=OFF
	cmake --build $(BUILD_TSAN) -j $(JOBS)
	cd $(BUILD_TSAN) && TSAN_OPTIONS=halt_on_error=1 ctest $(CTEST_FLAGS) -R Concurrency

# Every other build type compiles too (the normal and sanitizer builds cover RelWithDebInfo and Debug).
build-types: setup
	@for t in $(EXTRA_TYPES); do \
	  dir=build-$$(echo $$t | tr A-Z a-z); \
	  cmake -S . -B $$dir -DCMAKE_BUILD_TYPE=$$t $(CMAKE_FLAGS) -DHALVORN_BUILD_TESTS=OFF -DHALVORN_BUILD_BENCH=OFF && \
	  cmake --build $$dir -j $(JOBS) || exit 1; \
	done

# libFuzzer targets (clang), each run for FUZZ_SECONDS; findings land in $(BUILD_FUZZ)/artifacts.
fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS) -DHALVORN_FUZZ=ON -DHALVORN_BUILD_TESTS=OFF -DHALVORN_BUILD_BENCH=OFF
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target $(FUZZ_TARGETS)
	@mkdir -p $(BUILD_FUZZ)/artifacts
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(BUILD_FUZZ)/corpus/$$t; \
	  echo "Fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  $(BUILD_FUZZ)/bin/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 \
	    -artifact_prefix=$(BUILD_FUZZ)/artifacts/ $(BUILD_FUZZ)/corpus/$$t fuzz/seeds || exit 1; \
	done

# The Windows end-to-end test also talks to the Linux build's finsim.
build-win: setup build
	cmake -S . -B $(BUILD_WIN) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(CMAKE_FLAGS) -DHALVORN_BUILD_BENCH=OFF -DHALVORN_LINUX_FINSIM=$(CURDIR)/$(BUILD)/bin/finsim
	cmake --build $(BUILD_WIN) -j $(JOBS)

test-win: build-win
	cd $(BUILD_WIN) && ctest $(CTEST_FLAGS) -L windows

package-win: build-win
	cmake --build $(BUILD_WIN) --target package-win

build-win32: setup
	cmake -S . -B $(BUILD_WIN32) -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  $(CMAKE_FLAGS) -DHALVORN_BUILD_BENCH=OFF
	cmake --build $(BUILD_WIN32) -j $(JOBS)

test-win32: build-win32
	cd $(BUILD_WIN32) && ctest $(CTEST_FLAGS) -R '$(WIN32_UNIT_TESTS)'

test: test-normal test-asan test-tsan build-types fuzz test-win test-win32

clean:
	rm -rf $(BUILD) $(BUILD_ASAN) $(BUILD_TSAN) $(BUILD_FUZZ) $(BUILD_WIN) $(BUILD_WIN32) build-release build-minsizerel
