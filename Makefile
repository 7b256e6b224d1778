# Fronts CMake. `make run` starts keysynth, `make test` runs every test (plain, the engine
# and fill tests built for x86-64-v3, then under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer), `make bench` prints the
# performance figures. Each installs what is missing first.
# `make install`, `make uninstall` and `make deb` install and package the program.
BUILD := build
# CI treats every warning as an error.
CMAKE_FLAGS := -DKEYSYNTH_WERROR=$(if $(CI),ON,OFF)
CTEST := ctest --output-on-failure -j2 --timeout 300

# Any sanitizer report fails the run.
export ASAN_OPTIONS := halt_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS := halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS := halt_on_error=1:second_deadlock_stack=1

.PHONY: all deps build run test test-plain test-x86-64-v3 test-asan test-tsan test-fuzz bench soak clean
.PHONY: program install uninstall deb package-check

all: build

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j2

# The program and its LV2 bundle, without the tests and benchmarks: quick to start, quick
# to install.
program: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j2 --target keysynth keysynth_lv2_bundle

run: program
	./$(BUILD)/keysynth

test: test-plain package-check test-x86-64-v3 test-fuzz test-asan test-tsan

test-plain: build
	cd $(BUILD) && $(CTEST)

# The engine's numbers must hold where the compiler could fuse a multiply and an add:
# x86-64-v3 has FMA. A CPU that cannot run such code skips this step.
test-x86-64-v3: deps
	@if scripts/has-x86-64-v3; then \
	    cmake -S . -B build-v3 $(CMAKE_FLAGS) -DKEYSYNTH_X86_64_V3=ON -DKEYSYNTH_BENCH=OFF && \
	    cmake --build build-v3 -j2 && \
	    cd build-v3 && $(CTEST); \
	else \
	    echo "test-x86-64-v3: skipped, this CPU cannot run x86-64-v3 code"; \
	fi

test-asan: deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DKEYSYNTH_SANITIZE=address -DKEYSYNTH_BENCH=OFF
	cmake --build build-asan -j2
	cd build-asan && $(CTEST)

test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DKEYSYNTH_SANITIZE=thread -DKEYSYNTH_BENCH=OFF
	cmake --build build-tsan -j2
	cd build-tsan && $(CTEST)

# A short fixed-time run of the fuzzer (clang's libFuzzer). New inputs go to a corpus
# in the build folder; the small seed corpus in the repository is only read.
test-fuzz: deps
	cmake -S . -B build-fuzz $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++ -DKEYSYNTH_SANITIZE=fuzzer -DKEYSYNTH_BENCH=OFF
	cmake --build build-fuzz -j2 --target keysynth_fuzz midi_fuzz
	mkdir -p build-fuzz/corpus build-fuzz/midi-corpus
	./build-fuzz/tests/fuzz/keysynth_fuzz -max_total_time=60 -max_len=512 -print_final_stats=1 build-fuzz/corpus tests/fuzz/corpus
	./build-fuzz/tests/fuzz/midi_fuzz -max_total_time=30 -max_len=1024 -print_final_stats=1 build-fuzz/midi-corpus tests/fuzz/midi-corpus

bench: build
	./$(BUILD)/bench/engine_bench
	./$(BUILD)/bench/fill_bench
	./$(BUILD)/bench/stream_bench 60 pipewire default
	@echo "stream_bench: the default driver with no PipeWire socket: libpulse into pipewire-pulse"
	tests/support/pipewire-null-sink.sh -- env PIPEWIRE_REMOTE=/nonexistent/pipewire-0 \
	    KEYSYNTH_STREAM_BENCH_UNDER_SINK=1 ./$(BUILD)/bench/stream_bench 60 pipewire default
	./$(BUILD)/bench/stream_bench 60 pulse default
	./$(BUILD)/bench/stream_bench 60 pulse pulse
	for path in "pipewire default" "pipewire libpulse" "pulse default" "pulse pulse" "jack JACK"; do \
	    for freeze in "" --freeze-first --pattern; do \
	        bench/key_to_sound.py --binary $(BUILD)/keysynth --server $${path% *} \
	            --driver $${path#* } $$freeze || [ $$? -eq 77 ] || exit 1; done; done
	tests/support/jack-null-sink.sh -- /usr/bin/python3 tests/platform/jack_midi_test.py \
	    $(BUILD)/tests/platform/midi_player
	tests/support/pipewire-null-sink.sh -- /usr/bin/python3 tests/platform/pipewire_midi_frame_test.py \
	    $(BUILD)/tests/platform/pw_midi_probe $(BUILD)/tests/platform/midi_player
	/usr/bin/python3 tests/platform/sequencer_midi_test.py tests/support \
	    $(BUILD)/tests/platform/midi_player
	tests/support/pulse-null-sink.sh -- bench/cpu_share.py $(BUILD)/keysynth
	JACK_NULL_SINK_PERIOD=64 tests/support/jack-null-sink.sh -- \
	    bench/cpu_share.py $(BUILD)/keysynth 20 JACK
	JACK_NULL_SINK_PERIOD=64 tests/support/jack-null-sink.sh -- ./$(BUILD)/bench/midi_bench
	JACK_NULL_SINK_PERIOD=128 tests/support/jack-null-sink.sh -- bench/wait_bench.py $(BUILD)/keysynth
	./$(BUILD)/bench/lv2_bench
	tests/support/jack-null-sink.sh -- /usr/bin/python3 tests/lv2/jalv_midi_test.py $(BUILD)/plugins
	./$(BUILD)/bench/render_bench

# Not part of `make test`: random window and console keys on ALSA into a PulseAudio null
# sink with the other core busy, then the underruns and the memory growth.
# SOAK_SECONDS=120 shortens it.
soak: build
	/usr/bin/python3 tests/soak/soak.py --binary $(BUILD)/keysynth --support tests/support \
	    --duration $(or $(SOAK_SECONDS),600)

# `sudo make install` puts the program, its manual page, its README and its LV2 bundle
# (PREFIX/lib/lv2/keysynth.lv2) under PREFIX;
# `sudo make uninstall` with the same PREFIX and DESTDIR removes exactly those files.
PREFIX := /usr/local
# What one install put in place, by PREFIX and DESTDIR: build/install_manifest-usr-local.txt
MANIFEST = $(BUILD)/install_manifest$(subst /,-,$(abspath $(DESTDIR)/$(PREFIX))).txt

# The build folder is configured only when it is new, then only brought up to date: under
# sudo after a build, its files stay the builder's.
install: deps
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j2 --target keysynth keysynth_lv2_bundle
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"
	mv $(BUILD)/install_manifest.txt "$(MANIFEST)"

uninstall:
	DESTDIR="$(DESTDIR)" cmake -DMANIFEST="$(MANIFEST)" -P cmake/uninstall.cmake

# The Debian package, written into the build folder.
deb: program
	cd $(BUILD) && cpack

# Install, run and uninstall into a scratch folder, the manual page's lint, the package
# and its lintian report: a few seconds, in `make test`.
package-check:
	tests/package/package-check.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-v3 build-asan build-tsan build-fuzz
