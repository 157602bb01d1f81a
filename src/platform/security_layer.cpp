#include "platform/security_layer.h"

extern "C" {

int32_t QuerySecurityPackageInfoA(const char *, uint32_t *max_token) {
    *max_token = 0;
    return SEC_E_SECPKG_NOT_FOUND;
}

int32_t AcquireCredentialsHandleA(const char *) { return SEC_E_SECPKG_NOT_FOUND; }

int32_t AcceptSecurityContext(const char *, uint32_t) { return SEC_E_INVALID_HANDLE; }

const char *security_status_text(int32_t status) {
    switch (status) {
    case SEC_E_INVALID_HANDLE: return "The handle specified is invalid.";
    case SEC_E_SECPKG_NOT_FOUND: return "The requested security package does not exist.";
    default: return nullptr;
    }
}
}
