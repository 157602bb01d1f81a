// The server side of the security-package interface. Linux has no such
// packages, so every package lookup fails with SEC_E_SECPKG_NOT_FOUND and
// any step without credentials with SEC_E_INVALID_HANDLE; the _system
// module's SecurityContext reports these codes as the interface would.
#pragma once

#include <cstdint>

constexpr int32_t SEC_E_INVALID_HANDLE = int32_t(0x80090301u);
constexpr int32_t SEC_E_SECPKG_NOT_FOUND = int32_t(0x80090305u);

extern "C" {
// The package's maximum token size into *max_token: a status, negative on
// failure.
int32_t QuerySecurityPackageInfoA(const char *package, uint32_t *max_token);
// Inbound credentials for the package: a status, negative on failure.
int32_t AcquireCredentialsHandleA(const char *package);
// One step of an exchange: a status, negative on failure.
int32_t AcceptSecurityContext(const char *token, uint32_t length);
// The text of a status, or null for a code without one.
const char *security_status_text(int32_t status);
}
