#!/usr/bin/env bash
# Fuzz targets for the engine core, built with libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer straight from the C++ sources (no Python).
#
#   fuzz/run.sh build [<target>...]        build the targets (all by default) into fuzz/build
#   fuzz/run.sh run <target> <seconds>     fuzz one target on its corpus
#   fuzz/run.sh replay [<target>]          run the saved regressions and seeds once
#   fuzz/run.sh ci <seconds-per-target>    build, replay, fuzz each target; fails on any finding
#
# Targets: formula reference rounding engine builders arrow snapshot. New inputs go to
# fuzz/build/corpus/<target>/ (not committed), findings to
# fuzz/build/artifacts/<target>/.
set -euo pipefail

FUZZ_DIR="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(dirname "$FUZZ_DIR")"
BUILD="$FUZZ_DIR/build"
TARGETS=(formula reference rounding engine builders arrow snapshot)
# The builders target embeds the interpreter whose headers and library this names.
PYTHON_CONFIG="${PYTHON_CONFIG:-python3-config}"
CXX="${CXX:-clang++}"
# QUORVEL_FUZZING: index tables from a few rows, so that small fuzzed tables
# reach the indexed scans; QUORVEL_CHECKED: check internal invariants.
CXXFLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fno-sanitize-recover=all -DQUORVEL_FUZZING -DQUORVEL_CHECKED -I"$ROOT/src" -I"$FUZZ_DIR")
SANITIZERS="address,undefined"

export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
# The interpreter keeps its caches between inputs: no leak checks for it.
asan_options_for() {
    if [ "$1" = builders ]; then echo "$ASAN_OPTIONS:detect_leaks=0"; else echo "$ASAN_OPTIONS"; fi
}
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

die() { echo "fuzz/run.sh: $*" >&2; exit 1; }

# Per-target options: the longest input worth trying.
options_for() {
    case "$1" in
        formula) echo "-max_len=2048 -dict=$FUZZ_DIR/dicts/formula.dict" ;;
        reference) echo "-max_len=512" ;;
        rounding) echo "-max_len=128" ;;
        engine) echo "-max_len=4096" ;;
        builders) echo "-max_len=256" ;;
        arrow) echo "-max_len=2048" ;;
        snapshot) echo "-max_len=4096" ;;
        *) die "unknown target '$1' (one of: ${TARGETS[*]})" ;;
    esac
}

clang_works() {
    command -v "$CXX" >/dev/null 2>&1 || return 1
    local tmp ok=1
    tmp="$(mktemp -d)"
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$tmp/t.cpp"
    if "$CXX" -fsanitize=fuzzer,$SANITIZERS "$tmp/t.cpp" -o "$tmp/t" >/dev/null 2>&1; then ok=0; fi
    rm -rf "$tmp"
    return $ok
}

ensure_clang() {
    clang_works && return 0
    echo "fuzz/run.sh: clang++ with libFuzzer not found; installing Debian's clang" >&2
    command -v apt-get >/dev/null 2>&1 || die "apt-get is not available: install clang (with libFuzzer) by hand"
    apt-get update -qq || die "apt-get update failed"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang || die "apt-get install clang failed"
    clang_works || die "clang++ -fsanitize=fuzzer does not work even after installing clang"
}

# Builds the named targets (all by default). The engine sources are compiled
# once, two at a time, and linked into every target.
build() {
    ensure_clang
    local targets=("$@")
    [ ${#targets[@]} -gt 0 ] || targets=("${TARGETS[@]}")
    mkdir -p "$BUILD/obj"
    rm -f "$BUILD"/obj/*.o
    # The engine, and the test code it shares with the test hooks module (all
    # of src/testhooks but the module itself, which needs Python).
    local sources=("$ROOT"/src/core/*.cpp "$ROOT"/src/core/formulae/*.cpp "$ROOT"/src/core/columns/*.cpp
                   "$ROOT"/src/testhooks/formula_tree_text.cpp "$ROOT"/src/testhooks/rounding_cases.cpp) pids=() failed=0 src obj
    echo "compiling ${#sources[@]} engine sources"
    for src in "${sources[@]}"; do
        obj="$BUILD/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
        "$CXX" "${CXXFLAGS[@]}" -fsanitize=fuzzer-no-link,$SANITIZERS -c "$src" -o "$obj" &
        pids+=($!)
        if [ ${#pids[@]} -ge 2 ]; then
            wait "${pids[0]}" || failed=1
            pids=("${pids[@]:1}")
        fi
    done
    for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
    [ $failed -eq 0 ] || die "compiling the engine sources failed"
    local objects=("$BUILD"/obj/*.o)
    for target in "${targets[@]}"; do
        options_for "$target" >/dev/null
        if [ "$target" = builders ]; then
            build_builders "${objects[@]}"
            continue
        fi
        echo "linking $target"
        "$CXX" "${CXXFLAGS[@]}" -fsanitize=fuzzer,$SANITIZERS "$FUZZ_DIR/targets/$target.cpp" "${objects[@]}" \
            -o "$BUILD/$target" || die "building $target failed"
    done
}

# The builders target: the module's Python face and an embedded interpreter.
build_builders() {
    command -v "$PYTHON_CONFIG" >/dev/null 2>&1 || die "$PYTHON_CONFIG not found (set PYTHON_CONFIG)"
    local includes ldflags src obj ext_objects=()
    read -r -a includes <<<"$("$PYTHON_CONFIG" --includes)"
    read -r -a ldflags <<<"$("$PYTHON_CONFIG" --embed --ldflags)"
    mkdir -p "$BUILD/obj-ext"
    rm -f "$BUILD"/obj-ext/*.o
    echo "compiling the module sources for builders"
    for src in "$ROOT"/src/ext/*.cpp "$ROOT"/src/lib.cpp; do
        obj="$BUILD/obj-ext/$(basename "$src" .cpp).o"
        "$CXX" "${CXXFLAGS[@]}" "${includes[@]}" -fsanitize=fuzzer-no-link,$SANITIZERS -c "$src" -o "$obj" ||
            die "compiling $src failed"
        ext_objects+=("$obj")
    done
    echo "linking builders"
    "$CXX" "${CXXFLAGS[@]}" "${includes[@]}" -fsanitize=fuzzer,$SANITIZERS "$FUZZ_DIR/targets/builders.cpp" \
        "${ext_objects[@]}" "$@" "${ldflags[@]}" -lpthread -o "$BUILD/builders" || die "building builders failed"
}

need_binary() {
    [ -x "$BUILD/$1" ] || die "$BUILD/$1 is missing: run 'fuzz/run.sh build' first"
}

# Runs every saved regression and seed of a target once.
replay() {
    local target="$1" files=()
    need_binary "$target"
    for dir in "$FUZZ_DIR/regressions/$target" "$FUZZ_DIR/corpus/$target"; do
        [ -d "$dir" ] || continue
        while IFS= read -r -d '' f; do files+=("$f"); done < <(find "$dir" -type f ! -name '.*' -print0 | sort -z)
    done
    echo "replaying ${#files[@]} inputs of $target"
    [ "${#files[@]}" -eq 0 ] && return 0
    # shellcheck disable=SC2046
    ASAN_OPTIONS="$(asan_options_for "$target")" "$BUILD/$target" $(options_for "$target") -runs=1 "${files[@]}" \
        >"$BUILD/replay-$target.log" 2>&1 || {
        tail -n 60 "$BUILD/replay-$target.log" >&2
        return 1
    }
}

run() {
    local target="$1" seconds="$2"
    need_binary "$target"
    mkdir -p "$BUILD/corpus/$target" "$BUILD/artifacts/$target" "$FUZZ_DIR/corpus/$target"
    # The first directory receives new inputs; the committed seeds are only read.
    # shellcheck disable=SC2046
    ASAN_OPTIONS="$(asan_options_for "$target")" "$BUILD/$target" $(options_for "$target") \
        -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$BUILD/artifacts/$target/" "$BUILD/corpus/$target" "$FUZZ_DIR/corpus/$target"
}

case "${1:-}" in
    build) shift; build "$@" ;;
    run)
        [ $# -eq 3 ] || die "usage: fuzz/run.sh run <target> <seconds>"
        options_for "$2" >/dev/null
        run "$2" "$3"
        ;;
    replay)
        if [ $# -ge 2 ]; then replay "$2"; else for t in "${TARGETS[@]}"; do replay "$t"; done; fi
        ;;
    ci)
        [ $# -eq 2 ] || die "usage: fuzz/run.sh ci <seconds-per-target>"
        build
        failed=()
        for t in "${TARGETS[@]}"; do replay "$t" || failed+=("$t (replay)"); done
        for t in "${TARGETS[@]}"; do
            echo "=== fuzzing $t for $2 s ==="
            run "$t" "$2" >"$BUILD/ci-$t.log" 2>&1 || { tail -n 60 "$BUILD/ci-$t.log" >&2; failed+=("$t"); }
            grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units)' "$BUILD/ci-$t.log" || true
        done
        if [ "${#failed[@]}" -gt 0 ]; then
            echo "fuzz/run.sh: findings in: ${failed[*]} (inputs in $BUILD/artifacts/)" >&2
            exit 1
        fi
        echo "fuzz/run.sh: no findings"
        ;;
    *)
        sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
        exit 2
        ;;
esac
