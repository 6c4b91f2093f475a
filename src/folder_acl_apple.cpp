// Apple's systems: a folder's extended access control list.
#include "src/folder_acl.hpp"

#include <sys/acl.h>

#include <cerrno>

#include "common/system_error.hpp"

namespace {

// The rights on a folder that let their holder replace what lies inside it or
// take the folder over.
constexpr acl_perm_t writeRights[] = {ACL_ADD_FILE,       ACL_ADD_SUBDIRECTORY, ACL_DELETE_CHILD,
                                      ACL_DELETE,         ACL_WRITE_SECURITY,   ACL_CHANGE_OWNER};

// A list read from the system, freed on every way out.
class AclHeld {
 public:
  explicit AclHeld(acl_t acl) : acl_(acl) {}
  ~AclHeld() {
    if (acl_ != nullptr) acl_free(acl_);
  }
  AclHeld(const AclHeld&) = delete;
  AclHeld& operator=(const AclHeld&) = delete;
  acl_t get() const { return acl_; }

 private:
  acl_t acl_;
};

bool grantsWrite(acl_entry_t entry) {
  acl_permset_t rights;
  if (acl_get_permset(entry, &rights) != 0) return true;  // unreadable: assume the worst
  for (acl_perm_t right : writeRights)
    if (acl_get_perm_np(rights, right) == 1) return true;
  return false;
}

}  // namespace

Error checkFolderAcl(const std::string& folder) {
  AclHeld acl(acl_get_link_np(folder.c_str(), ACL_TYPE_EXTENDED));
  if (acl.get() == nullptr) {
    if (errno == ENOENT) return Error();  // no list at all
    return systemError("read the access control list of", folder, errno);
  }
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl.get(), which, &entry) == 0; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (acl_get_tag_type(entry, &tag) != 0 || tag != ACL_EXTENDED_ALLOW) continue;
    // Root passes every check without an entry, so an entry that grants these
    // rights grants them to someone else.
    if (grantsWrite(entry))
      return Error("unsafe folder " + folder + ": an access control entry lets another account write to it");
  }
  return Error();
}
