#!/bin/sh
# Runs one fuzz target of the fuzz build for a while: first every input of its seed corpus (a
# crash there fails at once), then new inputs for SECONDS seconds. New inputs go to
# WORK/NAME/corpus, crashing ones to WORK/NAME/artifacts; the seed corpus is only read.
#
#   run-target.sh TARGET SEED-CORPUS WORK SECONDS
set -eu
target=$1 seeds=$2 work=$3 seconds=$4
name=$(basename "$target")
mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
exec "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/$name/artifacts/" "$work/$name/corpus" "$seeds"
