#include "client/kmcommands.h"

namespace kmc {

namespace {

// A request of `cmd` on a key blob, with parameters.
Request key_request(int64_t cmd, const Bytes &blob, const ParamSet &params) {
    Request r;
    r.cmd = cmd;
    r.key = blob;
    r.par = params;
    return r;
}

// A request of `cmd` on a key blob, with the application id and data it is
// bound to.
Request bound_key_request(int64_t cmd, const Bytes &blob, const std::optional<Bytes> &app_id,
                          const std::optional<Bytes> &app_data) {
    Request r;
    r.cmd = cmd;
    r.key = blob;
    // A nullopt carries over as an absent field, which is not the same as an empty byte string.
    r.bin0 = app_id;
    r.bin1 = app_data;
    return r;
}

}  // namespace

Request configure_request(uint32_t os_version, uint32_t os_patchlevel) {
    Request r;
    r.cmd = CMD_CONFIGURE;
    // bin0 is present but empty here, not left unset.
    r.bin0 = Bytes{};
    // Both values go out twice, under the normal tag and under the FALLBACK tag, so the two pairs
    // agree.
    r.par = ParamSet{Param::u32(tag::OS_VERSION, os_version), Param::u32(tag::OS_PATCHLEVEL, os_patchlevel),
                     Param::u32(tag::FALLBACK_OS_VERSION, os_version),
                     Param::u32(tag::FALLBACK_OS_PATCHLEVEL, os_patchlevel)};
    return r;
}

Request add_entropy_request(const Bytes &entropy) {
    Request r;
    r.cmd = CMD_ADD_ENTROPY;
    r.bin0 = entropy;
    return r;
}

Request generate_request(const ParamSet &params) {
    Request r;
    r.cmd = CMD_GENERATE;
    r.par = params;
    return r;
}

Request characteristics_request(const Bytes &blob, const std::optional<Bytes> &app_id,
                                const std::optional<Bytes> &app_data) {
    return bound_key_request(CMD_CHARACTERISTICS, blob, app_id, app_data);
}

Request import_request(uint32_t format, const Bytes &material, const ParamSet &params) {
    Request r;
    r.cmd = CMD_IMPORT;
    r.set_int0(format);
    r.bin0 = material;
    r.par = params;
    return r;
}

Request export_request(uint32_t format, const Bytes &blob, const std::optional<Bytes> &app_id,
                       const std::optional<Bytes> &app_data) {
    // The helper uses bin0 and bin1 for the application id and data, so the format goes into int0.
    Request r = bound_key_request(CMD_EXPORT, blob, app_id, app_data);
    r.set_int0(format);
    return r;
}

Request upgrade_request(const Bytes &blob, const ParamSet &params) {
    Request r = key_request(CMD_UPGRADE, blob, params);
    r.set_int0(0);
    return r;
}

Request begin_request(uint32_t purpose, const Bytes &blob, const ParamSet &params) {
    Request r = key_request(CMD_BEGIN, blob, params);
    r.set_int0(purpose);
    return r;
}

Request update_request(uint64_t handle, const Bytes &input, const std::optional<ParamSet> &params) {
    Request r;
    r.cmd = CMD_UPDATE;
    r.set_long0(handle);
    r.bin0 = input;
    // nullopt leaves par absent, whereas builders that take a plain ParamSet assign one even when
    // it is empty.
    r.par = params;
    return r;
}

Request finish_request(uint64_t handle, const Bytes &input, const std::optional<Bytes> &signature,
                       const std::optional<ParamSet> &params) {
    Request r;
    r.cmd = CMD_FINISH;
    r.set_long0(handle);
    r.bin0 = input;
    r.bin1 = signature;
    r.par = params;
    return r;
}

Request abort_request(uint64_t handle) {
    Request r;
    r.cmd = CMD_ABORT;
    r.set_long0(handle);
    return r;
}

Request uak_request(const Bytes &model, const Bytes &huid, const Bytes &imei, int64_t wrap) {
    Request r;
    r.cmd = CMD_UAK;
    r.set_int0(wrap);
    r.bin0 = model;
    r.bin1 = huid;
    // The model and the device id already occupy bin0 and bin1, so the IMEI travels in the key
    // slot.
    r.key = imei;
    return r;
}

Request attest_request(const Bytes &blob, const ParamSet &params) { return key_request(CMD_ATTEST, blob, params); }

Request csr_request(const Bytes &blob, const ParamSet &params) { return key_request(CMD_CSR, blob, params); }

Request password_request(int64_t mode, const Bytes &bin0, const ParamSet &par) {
    Request r;
    r.cmd = CMD_PASSWORD;
    r.set_int0(mode);
    r.bin0 = bin0;
    r.par = par;
    return r;
}

Request install_keybox_request(const Bytes &keybox, bool wrapped) {
    Request r;
    r.cmd = CMD_GAK;
    r.set_int0(wrapped ? 1 : 0);
    r.bin0 = keybox;
    return r;
}

}  // namespace kmc
