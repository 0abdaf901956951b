#!/usr/bin/env bash
# Builds the libFuzzer targets (with clang) and runs each, or the one named, from its seeds.
#   scripts/fuzz.sh [target] [seconds per target, 300 by default]
# A target's working corpus, seeded from the repository, grows under build-fuzz/corpus/<target>;
# what a run finds lands in build-fuzz/findings/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${KOVIX_FUZZ_BUILD_DIR:-$top/build-fuzz}
only=${1:-}
seconds=${2:-300}

"$top/scripts/setup.sh"
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -DKOVIX_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${KOVIX_JOBS:-$(nproc)}" >/dev/null

found=0
mkdir -p "$build/findings"
while IFS=$'\t' read -r -a fields; do
    name=${fields[0]}
    [ -z "$only" ] || [ "$name" = "$only" ] || continue
    found=1
    corpus="$build/corpus/$name"
    mkdir -p "$corpus"
    # Each seed keeps its path in its name, so that two sample files of one name both count.
    for seed in "${fields[@]:2}"; do
        find "$seed" -maxdepth 1 -type f -print0 | while IFS= read -r -d '' file; do
            cp "$file" "$corpus/$(realpath --relative-to="$top" "$file" | tr / _)"
        done
    done
    echo "fuzz: $name for ${seconds} s from $(find "$corpus" -type f | wc -l) inputs"
    "${fields[1]}" -max_total_time="$seconds" -artifact_prefix="$build/findings/$name-" "$corpus"
done <"$build/fuzzers.txt"

if [ "$found" -eq 0 ]; then
    echo "fuzz: no target named $only; the targets are:" >&2
    cut -f1 "$build/fuzzers.txt" >&2
    exit 1
fi
