#!/bin/sh
# Fails when a binary would load any libcrypto other than the distribution's
# BoringSSL, or loads the system OpenSSL's libssl.
status=0
for bin in "$@"; do
    libs=$(ldd "$bin") || { echo "ldd failed on $bin"; exit 1; }
    if ! echo "$libs" | grep -q '/usr/lib/x86_64-linux-gnu/android/libcrypto.so.0'; then
        echo "$bin: does not load the BoringSSL libcrypto"; status=1
    fi
    if echo "$libs" | grep -E 'libcrypto\.so\.[13]|libssl\.so\.[13]' ; then
        echo "$bin: loads the system OpenSSL"; status=1
    fi
done
exit $status
