// Windows backend. Implementation here must contain only Win32 code.
// Who may change a program file or a folder on its path, judged from the
// object's owner and DACL alone: a pure function, with no system call but
// those that read a security descriptor in memory.
#pragma once

#include <windows.h>

namespace helper::platform::win32 {

// What the object is to the program that would run: each role counts other
// rights, namely those that let an account change what the loader finds.
enum class TrustRole {
  kProgramFile,    // the file itself: its bytes, attributes, name and ACL
  kProgramFolder,  // the folder it is in: also a file added beside it (a DLL)
  kFolderAbove,    // any folder above: only what replaces the next one down
  kVolumeRoot,     // the root of the volume, above the program's folder: as
                   // a folder above, but no root can be deleted or renamed
};

// True when no account but SYSTEM, Administrators, TrustedInstaller and
// `service_user` owns the object or is allowed a right that counts for
// `role`. ACEs that apply only to children (INHERIT_ONLY_ACE) are skipped
// and deny ACEs never grant; so are allow ACEs for OWNER RIGHTS, which grant
// the owner (trusted, or the object is refused anyway), and for CREATOR
// OWNER and CREATOR GROUP, which match no one until a child inherits them.
// Any other ACE than a plain allow or a deny, a missing owner and a missing
// or NULL DACL refuse.
bool OnlyTrustedCanChange(PSECURITY_DESCRIPTOR descriptor, TrustRole role, PSID service_user);

}  // namespace helper::platform::win32
