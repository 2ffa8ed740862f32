# Sourced by the benchmarks that set the bridge beside the yardstick server
# (../shared/bench/http_ceiling.cpp), after bench/common.sh and with $root and
# $build set: starts the bench session (benchSession) and builds the
# yardstick once into the build directory ($ceiling).
benchSession
ceiling=$build/http_ceiling
[[ -x $ceiling ]] || g++ -O2 -std=c++17 -pthread -o "$ceiling" "$root/../shared/bench/http_ceiling.cpp"
