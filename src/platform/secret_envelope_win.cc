// The Windows primitive of the local secret envelope: DPAPI bound to the
// current user (no entropy, UI forbidden), functions looked up on first use.
#include "platform/secret_envelope.h"

#include "platform/native_error.h"
#include "platform/win_util.h"

#include <wincrypt.h>

namespace korvo {

namespace {

constexpr DWORD kUiForbidden = 1;  // CRYPTPROTECT_UI_FORBIDDEN; not LOCAL_MACHINE: user-bound
constexpr size_t kMaxPlaintext = kMaxLocalSecretPayload + kLocalSecretHeaderSize;

using ProtectFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, void*, DWORD, DATA_BLOB*);
using UnprotectFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, void*, DWORD, DATA_BLOB*);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

// The three pointers may be called only while err is ok; protect and unprotect return err before
// touching them.
struct Dpapi {
  ProtectFn protect = nullptr;
  UnprotectFn unprotect = nullptr;
  LocalFreeFn localFree = nullptr;
  Error err;  // why they are missing
};

// Looked up once, in a static whose initialization C++ makes thread-safe; a failure is kept too,
// so later calls return the same error without another lookup.
const Dpapi& dpapi() {
  static const Dpapi fns = [] {
    Dpapi d;
    d.protect = systemFunctionAs<ProtectFn>(L"crypt32.dll", "CryptProtectData");
    // Read right after the lookup, before another system call can replace it. The operation name
    // stays empty because localSecretWindowsError puts its own in front.
    if (d.protect == nullptr) d.err = nativeError("", static_cast<long>(::GetLastError()));
    d.unprotect = systemFunctionAs<UnprotectFn>(L"crypt32.dll", "CryptUnprotectData");
    // The extra test of d.err keeps the first failure when several functions are missing.
    if (d.unprotect == nullptr && d.err.ok()) d.err = nativeError("", static_cast<long>(::GetLastError()));
    d.localFree = systemFunctionAs<LocalFreeFn>(L"kernel32.dll", "LocalFree");
    if (d.localFree == nullptr && d.err.ok()) d.err = nativeError("", static_cast<long>(::GetLastError()));
    return d;
  }();
  return fns;
}

class DpapiPrimitive : public LocalSecretPrimitive {
 public:
  Result<std::string> protect(std::string_view plaintext) const override {
    const Dpapi& d = dpapi();
    if (!d.err.ok()) return d.err;
    // DATA_BLOB has no const form, hence the const_cast; the input is only read. The framing's
    // limit of 16777280 bytes fits a DWORD.
    DATA_BLOB in = {static_cast<DWORD>(plaintext.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(plaintext.data()))};
    DATA_BLOB out = {};
    if (!d.protect(&in, L"Korvo Commander local secret", nullptr, nullptr, nullptr, kUiForbidden, &out)) {
      // Saved first, since localFree may set a new last error.
      const DWORD code = ::GetLastError();
      if (out.pbData != nullptr) d.localFree(out.pbData);
      return nativeError("", static_cast<long>(code));
    }
    std::string blob;  // left empty for a missing pointer: the framing refuses it
    if (out.pbData != nullptr) {
      if (out.cbData <= kMaxProtectedLocalSecret) {
        blob.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
      } else {
        // The extra byte matters: a blob of exactly kMaxProtectedLocalSecret bytes would pass the
        // framing's size test.
        blob.assign(kMaxProtectedLocalSecret + 1, '\0');  // refused by size, not copied
      }
      // CryptProtectData allocates the output itself and leaves it to the caller, who must release
      // it with LocalFree.
      d.localFree(out.pbData);
    }
    return blob;
  }

  Result<SecretBytes> unprotect(std::string_view blob) const override {
    const Dpapi& d = dpapi();
    if (!d.err.ok()) return d.err;
    DATA_BLOB in = {static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB out = {};
    if (!d.unprotect(&in, nullptr, nullptr, nullptr, nullptr, kUiForbidden, &out)) {
      const DWORD code = ::GetLastError();
      if (out.pbData != nullptr) d.localFree(out.pbData);
      return nativeError("", static_cast<long>(code));
    }
    SecretBytes plain;  // empty (refused by the framing) unless the size is plausible
    if (out.pbData != nullptr) {
      if (out.cbData >= kLocalSecretHeaderSize && out.cbData <= kMaxPlaintext) {
        plain = SecretBytes(std::string_view(reinterpret_cast<const char*>(out.pbData), out.cbData));
        ::SecureZeroMemory(out.pbData, out.cbData);
      }
      d.localFree(out.pbData);
    }
    return plain;
  }
};

}  // namespace

// Never deleted, so the reference stays valid even for code that runs during static destruction.
const LocalSecretPrimitive& currentUserSecretPrimitive() {
  static const DpapiPrimitive* primitive = new DpapiPrimitive();
  return *primitive;
}

// The object holds no state, so what one instance sealed another opens for the same user; the
// argument is ignored.
std::unique_ptr<LocalSecretPrimitive> newUserSecretPrimitive(const std::string& /*keyDir: DPAPI keeps the key*/) {
  return std::make_unique<DpapiPrimitive>();
}

}  // namespace korvo
