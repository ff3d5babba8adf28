#!/bin/sh
# Makes a test keybox with the openssl tool:
#   tests/make_keybox.sh DIR
# DIR receives
#   rsa.pem      RSA-2048 private key, PKCS#1 ("RSA PRIVATE KEY")
#   rsa_pk8.pem  the same key as PKCS#8 ("PRIVATE KEY")
#   ec.pem       EC P-256 private key, SEC1 ("EC PRIVATE KEY")
#   rsa_pub.pem, ec_pub.pem  their public keys
#   root.pem     self-signed root CA (EC P-256)
#   inter.pem    intermediate CA issued by the root
#   rsa_leaf.pem certificate of the RSA key, issued by the root (chain of 2)
#   ec_leaf.pem  certificate of the EC key, issued by the intermediate
#                (chain of 3)
#   keybox.xml   the keybox: RSA key with chain rsa_leaf, root; EC key with
#                chain ec_leaf, inter, root
# The two leaf certificates are CA certificates with a subject key
# identifier: they issue attestation certificates.
set -e
d=$1
[ -n "$d" ] || { echo "usage: $0 DIR" >&2; exit 2; }
mkdir -p "$d"
cd "$d"
q() { "$@" > /dev/null 2>&1; }

cat > ca.ext <<'EOF'
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

q openssl ecparam -name prime256v1 -genkey -noout -out root_key.pem
q openssl req -x509 -new -key root_key.pem -subj "/O=Test Keybox/CN=Test Root" -days 7300 \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" -out root.pem
q openssl ecparam -name prime256v1 -genkey -noout -out inter_key.pem
q openssl req -new -key inter_key.pem -subj "/O=Test Keybox/CN=Test Intermediate" -out inter.csr
q openssl x509 -req -in inter.csr -CA root.pem -CAkey root_key.pem -set_serial 2 -days 7300 \
    -extfile ca.ext -out inter.pem

q openssl genrsa -traditional -out rsa.pem 2048
q openssl pkcs8 -topk8 -nocrypt -in rsa.pem -out rsa_pk8.pem
q openssl ecparam -name prime256v1 -genkey -noout -out ec.pem
q openssl pkey -in rsa.pem -pubout -out rsa_pub.pem
q openssl pkey -in ec.pem -pubout -out ec_pub.pem

q openssl req -new -key rsa.pem -subj "/O=Test Keybox/CN=Test RSA Attestation" -out rsa.csr
q openssl x509 -req -in rsa.csr -CA root.pem -CAkey root_key.pem -set_serial 3 -days 7300 \
    -extfile ca.ext -out rsa_leaf.pem
q openssl req -new -key ec.pem -subj "/O=Test Keybox/CN=Test EC Attestation" -out ec.csr
q openssl x509 -req -in ec.csr -CA inter.pem -CAkey inter_key.pem -set_serial 4 -days 7300 \
    -extfile ca.ext -out ec_leaf.pem

cert() {
    printf '        <Certificate format="pem">\n'
    cat "$1"
    printf '        </Certificate>\n'
}
{
    printf '<?xml version="1.0"?>\n<Provisioning>\n<Count>1</Count>\n'
    printf '<Keybox DeviceID="test-device-0001">\n'
    printf '    <Key algorithm="rsa">\n      <PrivateKey format="pem">\n'
    cat rsa.pem
    printf '      </PrivateKey>\n      <CertificateChain>\n'
    printf '        <NumberOfCertificates>2</NumberOfCertificates>\n'
    cert rsa_leaf.pem
    cert root.pem
    printf '      </CertificateChain>\n    </Key>\n'
    printf '    <Key algorithm="ecdsa">\n      <PrivateKey format="pem">\n'
    cat ec.pem
    printf '      </PrivateKey>\n      <CertificateChain>\n'
    printf '        <NumberOfCertificates>3</NumberOfCertificates>\n'
    cert ec_leaf.pem
    cert inter.pem
    cert root.pem
    printf '      </CertificateChain>\n    </Key>\n'
    printf '</Keybox>\n</Provisioning>\n'
} > keybox.xml
