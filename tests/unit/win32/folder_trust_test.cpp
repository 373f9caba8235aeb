// Who may change a program file or a folder above it, judged from security
// descriptors written as SDDL: stock Windows folders, the descriptors Wine
// makes from Unix owners and modes, and the single rights that decide.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstring>

#include "win32/folder_trust.h"

namespace helper::platform::win32 {
namespace {

// Owner of most stock system folders.
#define TI "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
// The service's own account in these cases (the prefix's user under Wine),
// and an ordinary user, the owner of a profile.
#define SERVICE_USER "S-1-5-21-0-0-0-1000"
#define SOME_USER "S-1-5-21-1004336348-1177238915-682003330-1001"
// ALL APPLICATION PACKAGES, ALL RESTRICTED APPLICATION PACKAGES.
#define PACKAGES "S-1-15-2-1"
#define RESTRICTED_PACKAGES "S-1-15-2-2"

struct Case {
  const char* what;
  const wchar_t* sddl;
  bool as_file;    // TrustRole::kProgramFile
  bool as_folder;  // TrustRole::kProgramFolder
  bool as_above;   // TrustRole::kFolderAbove
  bool as_root;    // TrustRole::kVolumeRoot
};

#define W(text) L"" text

const Case kCases[] = {
    // Stock descriptors (Windows 10 and 11, as icacls and Get-Acl show them).
    {"C:\\", W("O:" TI "G:" TI "D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
               "(A;OICIIO;SDGXGWGR;;;AU)(A;;0x4;;;AU)"),
     false, false, true, true},
    {"C:\\Program Files",
     W("O:" TI "G:" TI "D:PAI(A;;FA;;;" TI ")(A;CIIO;GA;;;" TI ")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)"
       "(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)"
       "(A;;0x1200a9;;;" PACKAGES ")(A;OICIIO;GXGR;;;" PACKAGES ")(A;;0x1200a9;;;" RESTRICTED_PACKAGES ")"
       "(A;OICIIO;GXGR;;;" RESTRICTED_PACKAGES ")"),
     true, true, true, true},
    {"C:\\Program Files\\<vendor>",
     W("O:BAG:SYD:AI(A;ID;FA;;;" TI ")(A;CIIOID;GA;;;" TI ")(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)"
       "(A;ID;FA;;;BA)(A;OICIIOID;GA;;;BA)(A;ID;0x1200a9;;;BU)(A;OICIIOID;GXGR;;;BU)"
       "(A;OICIIOID;GA;;;CO)(A;ID;0x1200a9;;;" PACKAGES ")(A;OICIIOID;GXGR;;;" PACKAGES ")"
       "(A;ID;0x1200a9;;;" RESTRICTED_PACKAGES ")(A;OICIIOID;GXGR;;;" RESTRICTED_PACKAGES ")"),
     true, true, true, true},
    {"C:\\Program Files\\<vendor>\\prog.exe",
     W("O:BAG:SYD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)(A;ID;0x1200a9;;;" PACKAGES ")"
       "(A;ID;0x1200a9;;;" RESTRICTED_PACKAGES ")"),
     true, true, true, true},
    {"C:\\Users\\<name>",
     W("O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" SOME_USER ")"), false, false, false, false},
    {"C:\\ProgramData",
     W("O:SYG:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)"
       "(A;CI;0x116;;;BU)"),
     false, false, true, true},
    {"C:\\Windows\\Temp",
     W("O:SYG:SYD:P(A;OICIIO;GA;;;CO)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;CI;0x100026;;;BU)"),
     false, false, true, true},

    {"C:\\Windows\\System32",
     W("O:" TI "G:" TI "D:PAI(A;OICIIO;GA;;;CO)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;BA)"
       "(A;;0x1301bf;;;BA)(A;OICIIO;GXGR;;;BU)(A;;0x1200a9;;;BU)(A;CIIO;GA;;;" TI ")(A;;FA;;;" TI ")"
       "(A;;0x1200a9;;;" PACKAGES ")(A;OICIIO;GXGR;;;" PACKAGES ")(A;;0x1200a9;;;" RESTRICTED_PACKAGES ")"
       "(A;OICIIO;GXGR;;;" RESTRICTED_PACKAGES ")"),
     true, true, true, true},
    // A data volume formatted by Windows: Authenticated Users may modify the
    // root itself (DELETE among the rights) and what is made below it. Only
    // as the root is it safe: no root can be deleted or renamed.
    {"D:\\ (a data volume)",
     W("O:BAG:SYD:AI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;;0x1301bf;;;AU)(A;OICIIO;SDGXGWGR;;;AU)"
       "(A;OICI;0x1200a9;;;BU)"),
     false, false, false, true},

    // What Wine makes of a Unix owner and mode (owner root under a root
    // prefix is the prefix's user; another uid is ANONYMOUS LOGON).
    {"Wine 0755", W("O:" SERVICE_USER "G:" SERVICE_USER "D:(A;;FA;;;SY)(A;;0x1f01ff;;;" SERVICE_USER ")"
                    "(A;;0x1200a9;;;WD)"),
     true, true, true, true},
    {"Wine 0757", W("O:" SERVICE_USER "G:" SERVICE_USER "D:(A;;FA;;;SY)(A;;0x1f01ff;;;" SERVICE_USER ")"
                    "(A;;0x1301ff;;;WD)"),
     false, false, false, false},
    {"Wine 0755, other uid", W("O:ANG:AND:(A;;FA;;;SY)(A;;0x1f01ff;;;AN)(A;;0x1200a9;;;WD)"), false, false,
     false, false},

    // One right given to all authenticated users.
    {"add subfolders only", W("O:BAD:(A;;FA;;;SY)(A;;0x4;;;AU)"), false, false, true, true},
    {"add files only", W("O:BAD:(A;;FA;;;SY)(A;;0x2;;;AU)"), false, false, true, true},
    {"delete child only", W("O:BAD:(A;;FA;;;SY)(A;;0x40;;;AU)"), true, false, false, false},
    {"write DAC only", W("O:BAD:(A;;FA;;;SY)(A;;0x40000;;;AU)"), false, false, false, false},
    {"write owner only", W("O:BAD:(A;;FA;;;SY)(A;;0x80000;;;AU)"), false, false, false, false},
    {"delete only", W("O:BAD:(A;;FA;;;SY)(A;;0x10000;;;AU)"), false, false, false, true},
    {"write attributes only", W("O:BAD:(A;;FA;;;SY)(A;;0x100;;;AU)"), false, false, true, true},
    {"write extended attributes only", W("O:BAD:(A;;FA;;;SY)(A;;0x10;;;AU)"), false, false, true, true},
    {"generic write", W("O:BAD:(A;;FA;;;SY)(A;;GW;;;AU)"), false, false, false, false},
    {"generic all", W("O:BAD:(A;;FA;;;SY)(A;;GA;;;BU)"), false, false, false, false},
    {"read and execute only", W("O:BAD:(A;;FA;;;SY)(A;;0x1200a9;;;WD)"), true, true, true, true},

    // Whom the rule trusts, and how ACEs are read.
    {"full control for the trusted accounts only",
     W("O:" SERVICE_USER "D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" TI ")(A;;FA;;;" SERVICE_USER ")"), true, true, true,
     true},
    {"a SID one off TrustedInstaller",
     W("O:BAD:(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478465)"), false, false,
     false, false},
    {"a service SID other than TrustedInstaller", W("O:BAD:(A;;FA;;;S-1-5-80-1-2-3-4-5)"), false, false, false,
     false},
    {"owned by a user", W("O:" SOME_USER "D:(A;;FA;;;SY)"), false, false, false, false},
    {"owned by Users", W("O:BUD:(A;;FA;;;SY)"), false, false, false, false},
    {"no owner", W("D:(A;;FA;;;SY)"), false, false, false, false},
    // OWNER RIGHTS grants the owner only; CREATOR OWNER and CREATOR GROUP
    // grant no one on the object they are on.
    {"OWNER RIGHTS full control, trusted owner", W("O:BAD:(A;;FA;;;SY)(A;;FA;;;S-1-3-4)"), true, true, true, true},
    {"OWNER RIGHTS full control, a user owns", W("O:" SOME_USER "D:(A;;FA;;;SY)(A;;FA;;;S-1-3-4)"), false,
     false, false, false},
    {"CREATOR OWNER and GROUP full control on the object", W("O:BAD:(A;;FA;;;SY)(A;;FA;;;CO)(A;;FA;;;CG)"),
     true, true, true, true},
    {"no DACL", W("O:BA"), false, false, false, false},
    {"empty DACL", W("O:BAD:"), true, true, true, true},
    {"full control for users on children only", W("O:BAD:(A;OICIIO;GA;;;BU)(A;OICIIO;FA;;;WD)"), true, true,
     true, true},
    {"denied to everyone, allowed to Administrators", W("O:BAD:(D;;FA;;;WD)(A;;FA;;;BA)"), true, true, true, true},
    {"deny before an allow that counts", W("O:BAD:(D;;FA;;;AU)(A;;FA;;;AU)"), false, false, false, false},
};

class SecurityDescriptor {
 public:
  explicit SecurityDescriptor(const wchar_t* sddl) {
    ok_ = ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor_,
                                                                 nullptr) != FALSE;
  }
  ~SecurityDescriptor() { ::LocalFree(descriptor_); }
  bool ok() const { return ok_; }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  bool ok_ = false;
};

class ServiceUser {
 public:
  ServiceUser() { ::ConvertStringSidToSidW(W(SERVICE_USER), &sid_); }
  ~ServiceUser() { ::LocalFree(sid_); }
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

TEST(OnlyTrustedCanChange, JudgesEachDescriptorInEachRole) {
  ServiceUser service_user;
  ASSERT_NE(service_user.get(), nullptr);
  for (const Case& c : kCases) {
    SecurityDescriptor descriptor(c.sddl);
    ASSERT_TRUE(descriptor.ok()) << c.what << ": SDDL not understood, error " << ::GetLastError();
    EXPECT_EQ(OnlyTrustedCanChange(descriptor.get(), TrustRole::kProgramFile, service_user.get()), c.as_file)
        << c.what << " as the program file";
    EXPECT_EQ(OnlyTrustedCanChange(descriptor.get(), TrustRole::kProgramFolder, service_user.get()),
              c.as_folder)
        << c.what << " as the program's folder";
    EXPECT_EQ(OnlyTrustedCanChange(descriptor.get(), TrustRole::kFolderAbove, service_user.get()), c.as_above)
        << c.what << " as a folder above";
    EXPECT_EQ(OnlyTrustedCanChange(descriptor.get(), TrustRole::kVolumeRoot, service_user.get()), c.as_root)
        << c.what << " as the volume root";
  }
}

// Descriptors built by hand, since Wine's SDDL reader takes neither
// "NO_ACCESS_CONTROL" as a NULL DACL nor object or conditional ACEs. Each
// allows Users to read only, so the form alone refuses it.
enum class HandBuilt { kNullDacl, kObjectAce, kConditionalAce, kPlainAce };

class HandBuiltDescriptor {
 public:
  explicit HandBuiltDescriptor(HandBuilt form) {
    ::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION);
    ::ConvertStringSidToSidW(L"BA", &administrators_);
    ::ConvertStringSidToSidW(L"BU", &users_);
    ok_ = administrators_ != nullptr && users_ != nullptr &&
          ::SetSecurityDescriptorOwner(&descriptor_, administrators_, FALSE) &&
          ::InitializeAcl(acl(), sizeof acl_buffer_, ACL_REVISION_DS) && AddAce(form) &&
          ::SetSecurityDescriptorDacl(&descriptor_, TRUE, form == HandBuilt::kNullDacl ? nullptr : acl(),
                                      FALSE);
  }
  ~HandBuiltDescriptor() {
    ::LocalFree(administrators_);
    ::LocalFree(users_);
  }
  bool ok() const { return ok_; }
  PSECURITY_DESCRIPTOR get() { return &descriptor_; }

 private:
  PACL acl() { return reinterpret_cast<PACL>(acl_buffer_); }

  bool AddAce(HandBuilt form) {
    switch (form) {
      case HandBuilt::kNullDacl: return true;
      case HandBuilt::kPlainAce: return ::AddAccessAllowedAce(acl(), ACL_REVISION_DS, FILE_GENERIC_READ, users_);
      // Wine has no AddAccessAllowedObjectAce: both are written out.
      case HandBuilt::kObjectAce: return AddRawAce(ACCESS_ALLOWED_OBJECT_ACE_TYPE, /*object=*/true);
      case HandBuilt::kConditionalAce: return AddRawAce(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, /*object=*/false);
    }
    return false;
  }

  // Header, mask, for an object ACE its flags (0: no object types), then
  // the SID; a condition's bytes are not needed to see the type.
  bool AddRawAce(BYTE type, bool object) {
    const DWORD sid_length = ::GetLengthSid(users_);
    const DWORD sid_offset = object ? 12 : 8;
    alignas(DWORD) BYTE ace[64] = {type, 0};
    const WORD ace_length = static_cast<WORD>(sid_offset + sid_length);
    memcpy(ace + 2, &ace_length, sizeof ace_length);
    const DWORD mask = FILE_GENERIC_READ;
    memcpy(ace + 4, &mask, sizeof mask);
    memcpy(ace + sid_offset, users_, sid_length);
    return ::AddAce(acl(), ACL_REVISION_DS, MAXDWORD, ace, ace_length);
  }

  SECURITY_DESCRIPTOR descriptor_{};
  alignas(DWORD) BYTE acl_buffer_[256] = {};
  PSID administrators_ = nullptr;
  PSID users_ = nullptr;
  bool ok_ = false;
};

TEST(OnlyTrustedCanChange, RefusesANullDaclAndAllowAcesOtherThanPlainOnes) {
  ServiceUser service_user;
  const struct {
    const char* what;
    HandBuilt form;
    bool trusted;
  } cases[] = {
      {"NULL DACL", HandBuilt::kNullDacl, false},
      {"object allow ACE", HandBuilt::kObjectAce, false},
      {"conditional allow ACE", HandBuilt::kConditionalAce, false},
      {"plain allow ACE", HandBuilt::kPlainAce, true},
  };
  for (const auto& c : cases) {
    HandBuiltDescriptor descriptor(c.form);
    ASSERT_TRUE(descriptor.ok()) << c.what << ": not built, error " << ::GetLastError();
    for (TrustRole role :
         {TrustRole::kProgramFile, TrustRole::kProgramFolder, TrustRole::kFolderAbove, TrustRole::kVolumeRoot}) {
      EXPECT_EQ(OnlyTrustedCanChange(descriptor.get(), role, service_user.get()), c.trusted)
          << c.what << " in role " << static_cast<int>(role);
    }
  }
}

}  // namespace
}  // namespace helper::platform::win32
