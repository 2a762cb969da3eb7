#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build.
#   fuzz/run.sh BUILD replay         every saved input of corpus/<target>/ once
#   fuzz/run.sh BUILD fuzz SECONDS   each target fuzzed for SECONDS, all at once
# Fuzzing grows a working corpus in BUILD/work/<target> (started from the
# saved one) and leaves crash inputs in BUILD/artifacts/<target>/; copy a
# crash input into corpus/<target>/ once its fault is fixed. FUZZ_TARGETS
# limits the run to some targets; FUZZ_JOBS runs each target in that many
# forked processes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
mode="${2:-replay}"
seconds="${3:-60}"
targets="${FUZZ_TARGETS:-$(cd "$here/corpus" && ls)}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

case "$mode" in
replay)
    failed=0
    for t in $targets; do
        inputs=("$here/corpus/$t"/*)
        # Messages of the readers go to /dev/null; libFuzzer's own report
        # and the sanitizers' stay on standard error.
        if "$build/fuzz_$t" -close_fd_mask=1 "${inputs[@]}" >"$build/replay-$t.log" 2>&1; then
            echo "replay $t: ${#inputs[@]} inputs"
        else
            echo "replay $t: FAILED (see $build/replay-$t.log)"
            tail -30 "$build/replay-$t.log"
            failed=1
        fi
    done
    exit $failed
    ;;
fuzz)
    pids=()
    for t in $targets; do
        mkdir -p "$build/work/$t" "$build/artifacts/$t"
        max_len=4096
        case "$t" in armor|keyring|veksort|compressed|language|message) max_len=16384 ;; esac
        "$build/fuzz_$t" "$build/work/$t" "$here/corpus/$t" \
            -dict="$here/dict/$t.dict" -max_total_time="$seconds" -max_len=$max_len \
            -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 -print_final_stats=1 \
            ${FUZZ_JOBS:+-fork="$FUZZ_JOBS"} \
            -artifact_prefix="$build/artifacts/$t/" >"$build/fuzz-$t.log" 2>&1 &
        pids+=($!)
    done
    status=0
    for p in "${pids[@]}"; do wait "$p" || status=1; done
    for t in $targets; do
        crashes=$(ls "$build/artifacts/$t" | wc -l)
        stats=$(grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$build/fuzz-$t.log" | tail -1 || true)
        echo "fuzz $t: $(ls "$build/work/$t" | wc -l) corpus files, $crashes crash inputs; $stats"
        [ "$crashes" -eq 0 ] || status=1
    done
    exit $status
    ;;
*)
    echo "usage: fuzz/run.sh BUILD replay | fuzz SECONDS" >&2
    exit 2
    ;;
esac
