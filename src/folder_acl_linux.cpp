// Linux: nothing beyond the mode bits. A POSIX access control list that
// grants another account write access turns on the group write bit, which
// the mode check already refuses.
#include "src/folder_acl.hpp"

Error checkFolderAcl(const std::string&) { return Error(); }
