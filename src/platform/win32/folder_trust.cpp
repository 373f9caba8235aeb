// Windows backend. Implementation here must contain only Win32 code.
#include "win32/folder_trust.h"

#include <array>

namespace helper::platform::win32 {
namespace {

// Rights no object may grant an untrusted account, whatever its role:
// replacing it, its ACL or its owner, and the generic rights that include
// those. MAXIMUM_ALLOWED in a stored ACE has no clear meaning: refused.
constexpr ACCESS_MASK kReplaceRights =
    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
// A folder above: only what lets an account replace the folder below it.
// FILE_ADD_SUBDIRECTORY is not among them: a stock C:\ lets every
// authenticated user make a folder at its root.
constexpr ACCESS_MASK kFolderAboveRights = kReplaceRights | FILE_DELETE_CHILD;
// The file: its data, attributes and extended attributes as well.
constexpr ACCESS_MASK kFileRights =
    kReplaceRights | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES;
// The program's own folder: the same bits are "add file" and "add
// subdirectory" there, and a child may not be deleted (or replaced) either.
constexpr ACCESS_MASK kProgramFolderRights = kFileRights | FILE_DELETE_CHILD;

// A volume root: the right to delete it grants nothing (a stock data volume
// gives Authenticated Users Modify at its root, DELETE included).
constexpr ACCESS_MASK kVolumeRootRights = kFolderAboveRights & ~ACCESS_MASK{DELETE};

ACCESS_MASK CountedRights(TrustRole role) {
  switch (role) {
    case TrustRole::kProgramFile: return kFileRights;
    case TrustRole::kProgramFolder: return kProgramFolderRights;
    case TrustRole::kFolderAbove: return kFolderAboveRights;
    case TrustRole::kVolumeRoot: return kVolumeRootRights;
  }
  return ~ACCESS_MASK{0};
}

// NT SERVICE\TrustedInstaller: S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464.
constexpr std::array<DWORD, 6> kTrustedInstallerSubAuthorities = {
    80, 956008885, 3418522649, 1831038044, 1853292631, 2271478464};

bool IsTrustedInstaller(PSID sid) {
  const SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  const SID_IDENTIFIER_AUTHORITY* authority = ::GetSidIdentifierAuthority(sid);
  for (int i = 0; i < 6; ++i) {
    if (authority->Value[i] != nt_authority.Value[i]) return false;
  }
  if (*::GetSidSubAuthorityCount(sid) != kTrustedInstallerSubAuthorities.size()) return false;
  for (DWORD i = 0; i < kTrustedInstallerSubAuthorities.size(); ++i) {
    if (*::GetSidSubAuthority(sid, i) != kTrustedInstallerSubAuthorities[i]) return false;
  }
  return true;
}

bool IsTrustedAccount(PSID sid, PSID service_user) {
  if (sid == nullptr || !::IsValidSid(sid)) return false;
  return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         IsTrustedInstaller(sid) || (service_user != nullptr && ::EqualSid(sid, service_user));
}

// OWNER RIGHTS grants the object's owner, judged on its own; CREATOR OWNER
// and CREATOR GROUP on the object itself match no account at all.
// S-1-3-0, S-1-3-1 and S-1-3-4, compared by hand: not every Windows
// version (nor Wine) knows OWNER RIGHTS as a well-known SID.
bool GrantsNoOtherAccount(PSID sid) {
  const SID_IDENTIFIER_AUTHORITY creator = SECURITY_CREATOR_SID_AUTHORITY;
  const SID_IDENTIFIER_AUTHORITY* authority = ::GetSidIdentifierAuthority(sid);
  for (int i = 0; i < 6; ++i) {
    if (authority->Value[i] != creator.Value[i]) return false;
  }
  if (*::GetSidSubAuthorityCount(sid) != 1) return false;
  const DWORD rid = *::GetSidSubAuthority(sid, 0);
  return rid == SECURITY_CREATOR_OWNER_RID || rid == SECURITY_CREATOR_GROUP_RID ||
         rid == SECURITY_CREATOR_OWNER_RIGHTS_RID;
}

bool IsDenyType(BYTE type) {
  return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
         type == ACCESS_DENIED_CALLBACK_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

// Whether the ACE lets an untrusted account use one of `counted`.
bool AceGrantsOther(const ACE_HEADER* header, ACCESS_MASK counted, PSID service_user) {
  if (header->AceFlags & INHERIT_ONLY_ACE) return false;  // for children, not this object
  if (IsDenyType(header->AceType)) return false;
  // Object and conditional (callback) allow ACEs, and types not known here,
  // grant in ways this judgement does not follow.
  if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return true;
  const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
  if ((ace->Mask & counted) == 0) return false;
  PSID sid = const_cast<DWORD*>(&ace->SidStart);
  if (::IsValidSid(sid) && GrantsNoOtherAccount(sid)) return false;
  return !IsTrustedAccount(sid, service_user);
}

}  // namespace

bool OnlyTrustedCanChange(PSECURITY_DESCRIPTOR descriptor, TrustRole role, PSID service_user) {
  if (descriptor == nullptr || !::IsValidSecurityDescriptor(descriptor)) return false;
  PSID owner = nullptr;
  BOOL owner_defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &owner_defaulted)) return false;
  if (!IsTrustedAccount(owner, service_user)) return false;  // an owner may rewrite the DACL

  BOOL present = FALSE;
  PACL dacl = nullptr;
  BOOL dacl_defaulted = FALSE;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &dacl_defaulted)) return false;
  if (!present || dacl == nullptr) return false;  // no DACL, or NULL: everyone may do everything
  ACL_SIZE_INFORMATION size{};
  if (!::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation)) return false;
  const ACCESS_MASK counted = CountedRights(role);
  for (DWORD i = 0; i < size.AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return false;
    if (AceGrantsOther(static_cast<const ACE_HEADER*>(ace), counted, service_user)) return false;
  }
  return true;
}

}  // namespace helper::platform::win32
