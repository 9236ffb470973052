#!/bin/sh
# Runs a test under umockdev's preload library. ASan insists on coming first
# among the preloaded libraries; the preload can't, so that check is switched
# off while every other ASAN_OPTIONS setting of the caller is kept.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export ASAN_OPTIONS
exec umockdev-wrapper "$@"
