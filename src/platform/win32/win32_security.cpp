// Who may reach the named objects of the Win32 backend. Every pipe and the
// mutex are made with a DACL that grants access to the current user only
// (with no security attributes Windows would let other local users in), and
// the peers of a pipe are checked by the user of their process token, so a
// stranger that reaches a pipe anyway is dropped.
#include <aclapi.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32/win32_named_internal.h"
#include "platform/win32/win32_testing_named.h"

namespace hlxpipe::platform::win32 {
namespace {

// A handle closed on scope exit.
struct ScopedHandle {
  HANDLE h = nullptr;
  ScopedHandle() = default;
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

// The user SID of a process token, copied; empty on failure.
std::vector<unsigned char> tokenUser(HANDLE token) {
  DWORD length = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &length);
  if (length == 0 || length > 4096) return {};
  std::vector<unsigned char> info(length);
  if (!::GetTokenInformation(token, TokenUser, info.data(), length, &length)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  if (!::IsValidSid(sid)) return {};
  std::vector<unsigned char> copy(::GetLengthSid(sid));
  if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
  return copy;
}

std::vector<unsigned char> processUser(HANDLE process) {
  ScopedHandle token;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token.h)) return {};
  return tokenUser(token.h);
}

// The security attributes of the process: an absolute descriptor with one
// ACE, everything allowed for the current user. Built once; never freed, as
// objects may be made until the process ends.
struct Private {
  std::vector<unsigned char> user;
  std::vector<unsigned char> acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{};
  bool ok = false;

  Private() : user(processUser(::GetCurrentProcess())) {
    if (user.empty()) return;
    const DWORD size = static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + user.size());
    acl.resize(size);
    PACL list = reinterpret_cast<PACL>(acl.data());
    ok = ::InitializeAcl(list, size, ACL_REVISION) &&
         ::AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, user.data()) &&
         ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         ::SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE);
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = &descriptor;
    attributes.bInheritHandle = FALSE;
  }
};

Private& privateSecurity() {
  static Private* p = new Private;  // never destroyed: used during exit too
  return *p;
}

}  // namespace

SECURITY_ATTRIBUTES* privateAttributes() {
  Private& p = privateSecurity();
  if (!p.ok) {
    diagnostic("hlxpipe: cannot build a private security descriptor for the current user");
    fail(kErrorAccessDenied);
    return nullptr;
  }
  return &p.attributes;
}

bool processIsOurs(DWORD pid, const std::string& name, const char* role) {
  const std::vector<unsigned char>& ours = privateSecurity().user;
  ScopedHandle process;
  process.h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  const std::vector<unsigned char> theirs =
      process.h == nullptr ? std::vector<unsigned char>{} : processUser(process.h);
  if (!ours.empty() && !theirs.empty() &&
      ::EqualSid(const_cast<unsigned char*>(ours.data()),
                 const_cast<unsigned char*>(theirs.data()))) {
    return true;
  }
  diagnostic("hlxpipe: refused " + std::string(role) + " of pipe " + name + " (process " +
             std::to_string(pid) +
             (theirs.empty() ? "): its user cannot be verified" : ") running as another user"));
  return false;
}

}  // namespace hlxpipe::platform::win32

namespace hlxpipe::platform::testing {
namespace {

// What the DACL says, or why it is not what it should be; empty when it
// allows the current user only.
std::string daclFault(PACL dacl) {
  const std::vector<unsigned char>& ours = win32::privateSecurity().user;
  if (dacl == nullptr) return "no DACL: everybody has access";
  if (dacl->AceCount != 1) return std::to_string(dacl->AceCount) + " entries";
  void* entry = nullptr;
  if (!::GetAce(dacl, 0, &entry)) return "entry unreadable";
  auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
  if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) return "entry is not an allowing one";
  if (ace->Mask == 0) return "entry allows nothing";
  if (ours.empty() || !::EqualSid(&ace->SidStart, const_cast<unsigned char*>(ours.data()))) {
    return "entry is for another user";
  }
  return {};
}

}  // namespace

bool grantsCurrentUserOnly(Handle h, std::string* why) {
  win32::Ref<> ref(h);
  auto* named = dynamic_cast<win32::NamedObject*>(ref.get());
  HANDLE os = named == nullptr ? nullptr : named->osHandle();
  if (os == nullptr) {
    *why = "not a named object with a system object";
    return false;
  }
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD r = ::GetSecurityInfo(os, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &descriptor);
  if (r != ERROR_SUCCESS) {
    *why = "GetSecurityInfo failed with " + std::to_string(r);
    return false;
  }
  *why = daclFault(dacl);
  ::LocalFree(descriptor);
  return why->empty();
}

}  // namespace hlxpipe::platform::testing
