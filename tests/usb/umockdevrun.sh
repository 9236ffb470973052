#!/bin/sh
# Runs a test under umockdev's preload library: umockdevrun.sh <umockdev-wrapper> <test> [args].
# ASan insists on coming first among the preloaded libraries; the preload
# can't, so that check is switched off while the caller's other ASAN_OPTIONS
# settings are kept.
wrapper=$1
shift
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export ASAN_OPTIONS
exec "$wrapper" "$@"
