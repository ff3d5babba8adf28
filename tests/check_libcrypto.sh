#!/bin/sh
# The TA's programs carry the static libcrypto built from source: they load
# no libcrypto or libssl at all. km-demo (normal world) loads the
# distribution's BoringSSL and never the system OpenSSL.
#   check_libcrypto.sh KM_DEMO TA_PROGRAM...
status=0
demo=$1
shift
libs=$(ldd "$demo") || { echo "ldd failed on $demo"; exit 1; }
if ! echo "$libs" | grep -q '/usr/lib/x86_64-linux-gnu/android/libcrypto\.so\.0'; then
    echo "$demo: does not load the distribution's BoringSSL"; status=1
fi
if echo "$libs" | grep -E 'libcrypto\.so\.[13]|libssl\.so'; then
    echo "$demo: loads the system OpenSSL"; status=1
fi
for bin in "$@"; do
    libs=$(ldd "$bin") || { echo "ldd failed on $bin"; exit 1; }
    if echo "$libs" | grep -E 'libcrypto|libssl'; then
        echo "$bin: loads a shared crypto library"; status=1
    fi
done
exit $status
