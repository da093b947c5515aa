#!/usr/bin/env bash
# The shared library exports the twelve session functions under plain C
# names and no other C symbol of ours: everything else it exports is a C++
# (mangled) name. The linker's own markers are not ours.
set -euo pipefail
lib=${1:?usage: check-exports.sh path/to/libZorvaEmbeddedUI.so}

expected=$(printf '%s\n' \
  zorva_free \
  zorva_session_copy_state \
  zorva_session_create \
  zorva_session_destroy \
  zorva_session_get_scale \
  zorva_session_make_view \
  zorva_session_push_audio \
  zorva_session_reset_loudness \
  zorva_session_reset_restart \
  zorva_session_set_non_realtime \
  zorva_session_set_resize_handler \
  zorva_session_set_state | sort)

actual=$(nm -D --defined-only "$lib" | grep -v ' _Z' | awk '{print $NF}' |
  grep -v -x -E '_init|_fini|_edata|_end|__bss_start' | sort)

if [ "$actual" != "$expected" ]; then
  echo "check-exports: the C symbols exported by $lib differ from the session interface" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  exit 1
fi
# Each of the twelve is a function.
functions=$(nm -D --defined-only "$lib" | awk '$2 == "T" && $3 ~ /^zorva_/ {print $3}' | wc -l)
if [ "$functions" -ne 12 ]; then
  echo "check-exports: expected 12 exported session functions, found $functions" >&2
  exit 1
fi
echo "check-exports: the twelve session functions and no other C symbol"
