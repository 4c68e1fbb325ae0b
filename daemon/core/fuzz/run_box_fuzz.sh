#!/usr/bin/env bash
# Builds the fuzz target over the phone-link box's lines with clang's
# libFuzzer (ASan and UBSan) and runs it for a bounded time over seeds of the
# box's commands. Exit 77 (skipped) without clang.
# usage: run_box_fuzz.sh TOP OUT SECONDS
set -euo pipefail
top=$1 out=$2 seconds=${3:-10}
target=fuzz_box_lines
source "$top/daemon/stack/fuzz/libfuzzer.sh"
fuzz_find_clang
c=$top/daemon/core sch=$top/drivers/scheduler/linux/user/sched
mkdir -p "$out/corpus_$target"
fuzz_compile \
  -I"$c" -I"$sch" -I"$top/daemon/transport" -I"$top/daemon/profiles/telephony/include" \
  -I"$top/daemon/profiles/audio/include" -I"$top/drivers/profile_managers/security_controller/app" \
  -I"$top/platform/log/include" -I"$top/platform/sys/include" -I"$top/platform/root/include" \
  "$c/fuzz/$target.cpp" "$c/box_channel.cpp" "$c/spp_tunnel.cpp" "$c/command_table.cpp" "$c/command_channel.cpp" \
  "$c/hu_event_fill.cpp" "$top/platform/log/log.cpp" "$top/platform/sys/system.cpp" "$top/platform/sys/thread.cpp" \
  -o "$out/$target"
corpus=$out/corpus_$target
# Link mode 0 with the stack ready: the box's address, version and
# connection commands, a tunnelled line, an unknown code, one line cut by
# CR, LF and CR LF alike and one longer than a line may be.
printf '\x04AT#VE\r\nAT#QV\rAT#SP112233445566\nAT#SG hello\r\nAT#CD\r\nAT#QI\r\nAT#XX\r\n\r\n' > "$corpus/seed_mode0"
printf '\x05AT#ZA0008A1B2C3D4E5F60718\r\nAT#ZA12\r\nAT#ZA0004ZZ\r\nAT#SH\r\n' > "$corpus/seed_tunnel"
# Link mode 2 before the stack is ready: the challenge, the link commands.
printf '\x02AT#HR5A3C96E1F0B4D2870E1C3A5B7D9F2468\r\nAT#DR\r\nAT#IR\r\nAT#VR\r\nAT#VE\r\n' > "$corpus/seed_link"
{ printf '\x04AT#SG'; head -c 2100 /dev/zero | tr '\0' 'x'; printf '\r\nAT#QV\r\n'; } > "$corpus/seed_long"
fuzz_run "$out/$target" "$corpus" "$seconds" -artifact_prefix="$out/" -max_len=4096
