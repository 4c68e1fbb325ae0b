# Sourced by the scripts: installs the Debian packages the build and tests need.
HEADUNIT_PACKAGES=(
  build-essential cmake pkg-config git python3
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  liblua5.4-dev lua5.4
  libopencv-dev libnlopt-dev libnlopt-cxx-dev
  tshark socat python3-crcmod ccache
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri libfreeimage-dev openssl
  libglm-dev openjdk-17-jdk-headless
  libsbc-dev sbc-tools
  libssl-dev
  libasound2-dev libmpg123-dev libwebrtc-audio-processing-dev
  openjdk-17-jdk-headless
  libavcodec-dev ffmpeg faad
)

headunit_install_deps() {
  local missing=()
  local p
  for p in "${HEADUNIT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# Parallel jobs for builds and test runs; HEADUNIT_JOBS lowers it on a shared machine.
headunit_jobs() { echo "${HEADUNIT_JOBS:-$(nproc)}"; }

# Configures and builds into $1 (only the target HEADUNIT_BUILD_TARGET when
# it is set); the build's output goes to $1/build.log and is shown only when
# the build fails.
headunit_build() {
  local dir=$1; shift
  mkdir -p "$dir"
  echo "building in ${dir#"$HEADUNIT_TOP"/}"
  if ! { cmake -S "$HEADUNIT_TOP" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" &&
         cmake --build "$dir" -j"$(headunit_jobs)" ${HEADUNIT_BUILD_TARGET:+--target "$HEADUNIT_BUILD_TARGET"}; } \
       >"$dir/build.log" 2>&1; then
    tail -n 60 "$dir/build.log"
    echo "build failed: see $dir/build.log"
    return 1
  fi
}
