#!/bin/sh
# The layers of the TA see only the layers below them: through each layer's
# include root a header of its own layer and of the layers below compiles,
# and a header of a layer above it does not.
#   check_layers.sh CXX INCLUDE_ROOTS_DIR BORINGSSL_INCLUDE
cxx=$1
roots=$2
bssl=$3
status=0
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# A layer, a header it may include, and headers it may not.
check() {
    layer=$1
    allowed=$2
    shift 2
    for h in "$allowed" "$@"; do
        printf '#include "%s"\n' "$h" > "$tmp/probe.cpp"
        if "$cxx" -std=c++17 -fsyntax-only -I "$roots/$layer" -isystem "$bssl" "$tmp/probe.cpp" 2>/dev/null; then
            seen=yes
        else
            seen=no
        fi
        if [ "$h" = "$allowed" ] && [ $seen = no ]; then
            echo "$layer: cannot include $h"; status=1
        elif [ "$h" != "$allowed" ] && [ $seen = yes ]; then
            echo "$layer: includes $h, a layer above it"; status=1
        fi
    done
}
check km_module fips/drbg/fips_drbg.h core/km_scoped.h keys/km_hal.h attest/km_pluv.h platform/host/host_settings.h
check km_core core/km_tags.h keys/km_hal.h attest/km_pluv.h platform/host/host_settings.h
check km_keys keys/km_hal.h attest/km_pluv.h platform/host/host_settings.h
check km_attest attest/km_pluv.h platform/host/host_settings.h
check km_host_platform platform/host/host_settings.h core/km_tags.h fips/fips_test_seams.h
exit $status
